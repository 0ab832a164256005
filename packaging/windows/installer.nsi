; The Windows bridge's installer: a per-user install, no administrator rights,
; everything in the user's own folders and registry hive.
; scripts/package-windows defines VERSION, DEPLOY, OUTFILE and FILES (the
; generated lists of what the deploy folder holds).
; The program is x86_64 only, and so is its installer.
Target amd64-unicode
!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "StrFunc.nsh"
!include "TextFunc.nsh"
${StrStr}

!define PRODUCT "Quorvelin Bridge"
!define EXE "quorvelin_bridge.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuorvelinBridge"
; What the running bridge registers for itself.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define SCHEME_KEY "Software\Classes\quorvelin"
!define KEEP_ALIVE_TASK "QuorvelinBridgeKeepAlive"
; What an install put in its folder, one path a line, folders after their files.
!define INSTALLED_FILES "installed-files.txt"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
SetCompressor /SOLID lzma
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "Quorvelin"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Quorvelin"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} now"
!define MUI_WELCOMEPAGE_TEXT "Setup installs ${PRODUCT} for you alone; it needs no administrator rights.$\r$\n$\r$\nIf the bridge is running, Setup closes it first; you can start it again at the end.$\r$\n$\r$\nClick Install to start."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!define MUI_COMPONENTSPAGE_TEXT_TOP "Your pairing and settings stay unless you tick them, so a new install carries on where this one left off."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; A running bridge holds its files; --quit returns once it has ended.
!macro QuitRunningBridge
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    ExecWait '"$INSTDIR\${EXE}" --quit'
  ${EndIf}
!macroend

Var BridgeWasRunning

; Before an install over a running bridge: --quit returns once it has ended,
; and says whether one was running, which a silent upgrade starts again.
Function QuitBridgeBeforeInstall
  StrCpy $BridgeWasRunning ""
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    nsExec::ExecToStack '"$INSTDIR\${EXE}" --quit'
    Pop $0
    Pop $1
    ${StrStr} $2 $1 "the running bridge quit"
    ${If} $2 != ""
      StrCpy $BridgeWasRunning 1
    ${EndIf}
  ${EndIf}
FunctionEnd

; The files of the version installed before, which this one may no longer
; ship: left behind they would be loaded with the new ones, and keep their
; folders on uninstall. Only what that install listed goes, and only plain
; names inside the folder: a damaged list must not reach out of it.
Function RemovePreviousFiles
  ${IfNot} ${FileExists} "$INSTDIR\${EXE}"
    Return
  ${EndIf}
  ClearErrors
  FileOpen $0 "$INSTDIR\${INSTALLED_FILES}" r
  ${If} ${Errors}
    Return
  ${EndIf}
  ${Do}
    ClearErrors
    FileRead $0 $1
    ${If} ${Errors}
      ${ExitDo}
    ${EndIf}
    ${TrimNewLines} "$1" $1
    StrCpy $2 $1 1
    ${StrStr} $3 $1 ".."
    ${StrStr} $4 $1 ":"
    ${StrStr} $5 $1 "*"
    ${StrStr} $6 $1 "?"
    ${If} $1 == ""
    ${OrIf} $2 == "\"
    ${OrIf} $2 == "/"
    ${OrIf} $3 != ""
    ${OrIf} $4 != ""
    ${OrIf} $5 != ""
    ${OrIf} $6 != ""
      ${Continue}
    ${ElseIf} ${FileExists} "$INSTDIR\$1\*.*"
      RMDir "$INSTDIR\$1"
    ${Else}
      Delete "$INSTDIR\$1"
    ${EndIf}
  ${Loop}
  FileClose $0
  Delete "$INSTDIR\${INSTALLED_FILES}"
FunctionEnd

Section "${PRODUCT}" Program
  SectionIn RO
  SetShellVarContext current
  Call QuitBridgeBeforeInstall
  Call RemovePreviousFiles
  SetOutPath "$INSTDIR"
  !include "${FILES}\install.nsh"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Quorvelin"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  ; Interactively the finish page offers to start it.
  ${If} ${Silent}
  ${AndIf} $BridgeWasRunning == 1
    Exec '"$INSTDIR\${EXE}"'
  ${EndIf}
SectionEnd

Section "un.${PRODUCT}" UnProgram
  SectionIn RO
  SetShellVarContext current
  !insertmacro QuitRunningBridge
  Call un.UnpairIfRemovingSettings
  nsExec::Exec 'schtasks /Delete /TN ${KEEP_ALIVE_TASK} /F'
  Pop $0
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKCU "${SCHEME_KEY}"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ; Only what the installer put there: a folder the user pointed elsewhere
  ; keeps everything else.
  !include "${FILES}\uninstall.nsh"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.My pairing and settings" UnSettings
  SetShellVarContext current
  RMDir /r "$LOCALAPPDATA\Quorvelin\Bridge"
  RMDir "$LOCALAPPDATA\Quorvelin"
SectionEnd

; Removing the pairing asks the server to revoke its token first, while the
; program is still there and the bridge has ended; a server that does not
; answer leaves the token forgotten all the same.
Function un.UnpairIfRemovingSettings
  ${If} ${SectionIsSelected} ${UnSettings}
  ${AndIf} ${FileExists} "$INSTDIR\${EXE}"
    ExecWait '"$INSTDIR\${EXE}" --unpair'
  ${EndIf}
FunctionEnd

LangString DESC_UnSettings ${LANG_ENGLISH} "Also remove this computer's pairing with your account, its settings and its logs."
!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSettings} $(DESC_UnSettings)
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END

; A silent uninstall keeps the settings unless given /REMOVESETTINGS.
Function un.onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVESETTINGS" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${UnSettings} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
