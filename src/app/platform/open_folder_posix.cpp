/*
 * Starts the folder handler that openFolderWith finds, using the environment as it is at the time
 * of the call.
 */
#include "platform/open_folder.h"

#include <QProcess>
#include <QProcessEnvironment>

namespace bridge {

bool openFolder(const QString &folder)
{
    return openFolderWith(folder, QProcessEnvironment::systemEnvironment(),
                          [](const FolderCommand &command) {
                              // Nothing of the terminal the bridge runs in
                              // reaches the file manager.
                              QProcess process;
                              process.setProgram(command.program);
                              process.setArguments(command.arguments);
                              process.setStandardInputFile(QProcess::nullDevice());
                              process.setStandardOutputFile(QProcess::nullDevice());
                              process.setStandardErrorFile(QProcess::nullDevice());
                              // The program outlives this QProcess, which is destroyed on return.
                              // The result says whether it started, not whether a window came up.
                              return process.startDetached();
                          });
}

} // namespace bridge
