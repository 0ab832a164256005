/*
 * Lists Windows printers, reads their status, and sends, follows and cancels raw print jobs
 * through the spooler API. The job id that spoolRaw returns is what spoolerJob and
 * cancelSpoolerJob take, together with the same printer name. Queries of variable size call the
 * API twice: once for the size, once to fill a buffer. Each function working on a named printer
 * opens its own handle and closes it on return or throw.
 */
#include "platform/win32/spooler.h"

#include <windows.h>

#include <winspool.h>

#include <algorithm>
#include <memory>

namespace bridge::win32 {

namespace {

// Call this straight after the failing function, since another Windows call may replace the error
// code. The result reads like "GetJob failed (error 5)".
std::string lastErrorText(const char *what)
{
    return std::string(what) + " failed (error " + std::to_string(::GetLastError()) + ")";
}

// Owns one printer handle for a scope. A failed open leaves it null instead of throwing, so
// callers choose between an exception and an empty result; copying is barred because two owners
// would close the handle twice.
struct PrinterHandle
{
    HANDLE handle = nullptr;
    explicit PrinterHandle(const std::wstring &printer)
    {
        if (!::OpenPrinterW(const_cast<LPWSTR>(printer.c_str()), &handle, nullptr))
            handle = nullptr;
    }
    ~PrinterHandle()
    {
        if (handle)
            ::ClosePrinter(handle);
    }
    PrinterHandle(const PrinterHandle &) = delete;
    PrinterHandle &operator=(const PrinterHandle &) = delete;
};

// The spooler leaves string fields null when they have no value, and building a wstring from null
// is undefined.
std::wstring text(LPCWSTR value)
{
    return value ? std::wstring(value) : std::wstring();
}

std::wstring defaultPrinter()
{
    DWORD size = 0;
    ::GetDefaultPrinterW(nullptr, &size);
    if (size == 0)
        return {};
    std::wstring name(size, L'\0');
    if (!::GetDefaultPrinterW(name.data(), &size))
        return {};
    // The size counts the closing null: a name of 4 characters reports 5 and is cut back to 4.
    name.resize(size > 0 ? size - 1 : 0);
    return name;
}

} // namespace

std::vector<SpoolerPrinter> spoolerPrinters()
{
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0;
    DWORD count = 0;
    ::EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &count);
    // Holds the structures and also the strings they point to, so it may be larger than `count`
    // structures and must outlive the reading below.
    std::vector<BYTE> buffer(needed);
    if (needed > 0 && !::EnumPrintersW(flags, nullptr, 2, buffer.data(), needed, &needed, &count))
        throw SpoolerError(lastErrorText("EnumPrinters"));
    if (needed == 0)
        return {};
    const std::wstring fallback = defaultPrinter();
    std::vector<SpoolerPrinter> printers;
    const auto *info = reinterpret_cast<const PRINTER_INFO_2W *>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
        SpoolerPrinter printer;
        printer.name = text(info[i].pPrinterName);
        printer.driver = text(info[i].pDriverName);
        printer.port = text(info[i].pPortName);
        printer.status = info[i].Status;
        printer.attributes = info[i].Attributes;
        // Either sign is enough: the attribute bit, or a name equal to the user's default printer.
        printer.isDefault = (printer.attributes & PRINTER_ATTRIBUTE_DEFAULT) != 0 ||
                            (!fallback.empty() && printer.name == fallback);
        printers.push_back(std::move(printer));
    }
    return printers;
}

// None means the status could not be read, which differs from 0, a status with no flags set.
std::optional<unsigned long> spoolerPrinterStatus(const std::wstring &printer)
{
    PrinterHandle handle(printer);
    if (!handle.handle)
        return std::nullopt;
    DWORD needed = 0;
    ::GetPrinterW(handle.handle, 2, nullptr, 0, &needed);
    if (needed == 0)
        return std::nullopt;
    std::vector<BYTE> buffer(needed);
    if (!::GetPrinterW(handle.handle, 2, buffer.data(), needed, &needed))
        return std::nullopt;
    return reinterpret_cast<const PRINTER_INFO_2W *>(buffer.data())->Status;
}

// Sends the bytes as one RAW document with one page and returns its job id. Errors thrown once the
// job exists carry `true` as their second argument; earlier ones do not.
unsigned long spoolRaw(const std::wstring &printer, const std::wstring &title,
                       const std::string &bytes)
{
    PrinterHandle handle(printer);
    if (!handle.handle)
        throw SpoolerError(lastErrorText("OpenPrinter"));
    // The document structure takes non-const pointers, hence these copies, which must live until
    // StartDocPrinterW returns.
    std::wstring name = title;
    std::wstring datatype = L"RAW";
    DOC_INFO_1W document{};
    document.pDocName = name.data();
    document.pDatatype = datatype.data();
    const DWORD id = ::StartDocPrinterW(handle.handle, 1, reinterpret_cast<LPBYTE>(&document));
    if (id == 0)
        throw SpoolerError(lastErrorText("StartDocPrinter"));
    const auto failed = [&](const char *what) {
        // Taken first, because the two clean-up calls below can overwrite the last error. Deleting
        // the job keeps a half-sent document from being left in the queue.
        const std::string message = lastErrorText(what);
        ::SetJobW(handle.handle, id, 0, nullptr, JOB_CONTROL_DELETE);
        ::EndDocPrinter(handle.handle);
        return SpoolerError(message, true);
    };
    if (!::StartPagePrinter(handle.handle))
        throw failed("StartPagePrinter");
    size_t sent = 0;
    while (sent < bytes.size()) {
        // 150000 bytes go out as 65536, 65536 and 18928 when each write is taken whole. After a
        // short write, the next chunk starts where it stopped.
        const DWORD chunk = DWORD(std::min<size_t>(bytes.size() - sent, 64 * 1024));
        DWORD written = 0;
        // A write that succeeds but takes nothing counts as a failure, or the loop would never
        // end.
        if (!::WritePrinter(handle.handle, const_cast<char *>(bytes.data() + sent), chunk,
                            &written) ||
            written == 0)
            throw failed("WritePrinter");
        sent += written;
    }
    if (!::EndPagePrinter(handle.handle))
        throw failed("EndPagePrinter");
    // Does not go through `failed`, which would call EndDocPrinter a second time.
    if (!::EndDocPrinter(handle.handle))
        throw SpoolerError(lastErrorText("EndDocPrinter"), true);
    return id;
}

// None means the spooler no longer knows the job; failures of other kinds throw, so a caller can
// tell a vanished job from an unreachable printer.
std::optional<SpoolerJob> spoolerJob(const std::wstring &printer, unsigned long id)
{
    PrinterHandle handle(printer);
    if (!handle.handle)
        throw SpoolerError(lastErrorText("OpenPrinter"));
    DWORD needed = 0;
    ::GetJobW(handle.handle, id, 1, nullptr, 0, &needed);
    if (needed == 0) {
        // The spooler knows no such job (it forgets printed ones); wine's
        // says so with ERROR_INVALID_HANDLE, on a handle it has just opened.
        const DWORD error = ::GetLastError();
        if (error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_HANDLE)
            return std::nullopt;
        throw SpoolerError(lastErrorText("GetJob"));
    }
    std::vector<BYTE> buffer(needed);
    // The job may disappear between the two calls, so an unknown id is again answered with none.
    if (!::GetJobW(handle.handle, id, 1, buffer.data(), needed, &needed)) {
        if (::GetLastError() == ERROR_INVALID_PARAMETER)
            return std::nullopt;
        throw SpoolerError(lastErrorText("GetJob"));
    }
    const auto *info = reinterpret_cast<const JOB_INFO_1W *>(buffer.data());
    SpoolerJob job;
    job.status = info->Status;
    job.statusText = text(info->pStatus);
    job.pagesPrinted = info->PagesPrinted;
    return job;
}

// False covers both a printer that cannot be opened and a deletion the spooler refuses.
bool cancelSpoolerJob(const std::wstring &printer, unsigned long id)
{
    PrinterHandle handle(printer);
    if (!handle.handle)
        return false;
    return ::SetJobW(handle.handle, id, 0, nullptr, JOB_CONTROL_DELETE) != 0;
}

} // namespace bridge::win32
