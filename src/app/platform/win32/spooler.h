#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bridge::win32 {

// A printer of the Windows spooler, as PRINTER_INFO_2 gives it.
struct SpoolerPrinter
{
    std::wstring name;
    bool isDefault = false;
    std::wstring driver;
    std::wstring port;
    unsigned long status = 0;     // PRINTER_STATUS_* flags
    unsigned long attributes = 0; // PRINTER_ATTRIBUTE_* flags
};

// A job of the spooler, as JOB_INFO_1 gives it.
struct SpoolerJob
{
    unsigned long status = 0; // JOB_STATUS_* flags
    std::wstring statusText;  // the driver's or port monitor's words; may be empty
    unsigned long pagesPrinted = 0;
};

// A spooler call failed; `jobCreated`: after the job was made.
class SpoolerError : public std::runtime_error
{
public:
    SpoolerError(const std::string &message, bool jobCreated = false)
        : std::runtime_error(message), m_jobCreated(jobCreated)
    {
    }
    [[nodiscard]] bool jobCreated() const { return m_jobCreated; }

private:
    bool m_jobCreated;
};

// The local printers and the connections to shared ones.
std::vector<SpoolerPrinter> spoolerPrinters();
// The printer's status flags; none when there is no such printer.
std::optional<unsigned long> spoolerPrinterStatus(const std::wstring &printer);
// One RAW document (StartDocPrinter with the datatype "RAW", WritePrinter,
// EndDocPrinter); returns the job id. A failure after the job was made deletes it.
unsigned long spoolRaw(const std::wstring &printer, const std::wstring &title,
                       const std::string &bytes);
// None when the spooler has no such job (any more).
std::optional<SpoolerJob> spoolerJob(const std::wstring &printer, unsigned long id);
// JOB_CONTROL_DELETE; false when the spooler refused.
bool cancelSpoolerJob(const std::wstring &printer, unsigned long id);

} // namespace bridge::win32
