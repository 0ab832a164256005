// The Windows spooler code, built with MinGW and run under wine by
// tst_spooler_under_wine: each command prints what the spooler said, one
// line per fact, for the Linux side to check.
#include "platform/win32/spooler.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace bridge::win32;

std::string narrow(const std::wstring &text)
{
    // The first call, given no buffer, only returns the number of bytes needed, and the second
    // fills a string of that size. The length is passed explicitly, so no terminator is counted: a
    // single "é" gives 2. Empty text gives 0 and comes back as an empty string.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string out(size_t(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), int(text.size()), out.data(), size, nullptr,
                          nullptr);
    return out;
}

std::wstring wide(const char *text)
{
    // A length of -1 makes the call read up to the terminator and count it, so "Bar" gives 4.
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(size_t(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
    // Cuts the counted terminator off again, 4 to 3 for "Bar", or it would become part of the
    // printer's name. A failed conversion leaves the string empty, and the check keeps size() - 1
    // from wrapping around.
    out.resize(out.empty() ? 0 : out.size() - 1);
    return out;
}

void printJob(const std::optional<SpoolerJob> &job)
{
    if (!job)
        std::printf("job gone\n");
    else
        std::printf("job status=0x%lx pages=%lu text=%s\n", job->status, job->pagesPrinted,
                    narrow(job->statusText).c_str());
    std::fflush(stdout);
}

int list()
{
    for (const SpoolerPrinter &printer : spoolerPrinters())
        std::printf("printer name=%s default=%d driver=%s port=%s status=0x%lx\n",
                    narrow(printer.name).c_str(), printer.isDefault ? 1 : 0,
                    narrow(printer.driver).c_str(), narrow(printer.port).c_str(), printer.status);
    return 0;
}

// Prints the file's bytes as one RAW job, then follows the job for up to
// `seconds`, one line per change, and a last "job gone" once forgotten.
int print(const std::wstring &printer, const char *path, int seconds)
{
    // Text mode on Windows would turn CR LF into LF and stop at a 0x1A byte; a RAW job needs the
    // file's bytes unchanged.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const unsigned long id = spoolRaw(printer, L"Bridge test", bytes);
    std::printf("submitted id=%lu bytes=%zu\n", id, bytes.size());
    std::fflush(stdout);
    std::optional<SpoolerJob> last;
    bool first = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const std::optional<SpoolerJob> job = spoolerJob(printer, id);
        // The first poll is always reported. Later ones can read through last because the loop
        // returns as soon as a job is missing, so last holds a value by then. A change in
        // pagesPrinted alone prints no line.
        const bool changed =
            first || job.has_value() != last.has_value() ||
            (job && (job->status != last->status || job->statusText != last->statusText));
        if (changed)
            printJob(job);
        if (!job)
            return 0;
        first = false;
        last = job;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Time ran out with the job still known, so the output has no closing "job gone"; the exit
    // code is 0 either way.
    return 0;
}

} // namespace

// Exit codes: 0 when a command ran, 2 for an unknown command or too few arguments, 3 when the
// spooler code threw. "job NAME" without an ID fails its argc check, falls through the other
// commands and ends at the usage text.
int main(int argc, char **argv)
{
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "list")
            return list();
        if (command == "print" && argc > 4)
            return print(wide(argv[2]), argv[3], std::atoi(argv[4]));
        if (command == "status" && argc > 2) {
            const std::optional<unsigned long> status = spoolerPrinterStatus(wide(argv[2]));
            // Keeps a missing status apart from a status of 0. The second format has no
            // conversion, so printf ignores the extra argument.
            std::printf(status ? "status=0x%lx\n" : "status none\n", status.value_or(0));
            return 0;
        }
        if (command == "job" && argc > 3) {
            printJob(spoolerJob(wide(argv[2]), std::strtoul(argv[3], nullptr, 10)));
            return 0;
        }
        if (command == "cancel" && argc > 3) {
            const bool done = cancelSpoolerJob(wide(argv[2]), std::strtoul(argv[3], nullptr, 10));
            std::printf("cancel %s\n", done ? "taken" : "refused");
            return 0;
        }
    } catch (const SpoolerError &error) {
        std::printf("error %s created=%d\n", error.what(), error.jobCreated() ? 1 : 0);
        return 3;
    }
    std::fprintf(stderr, "usage: spooler_probe list | print PRINTER FILE SECONDS | status PRINTER"
                         " | job PRINTER ID | cancel PRINTER ID\n");
    return 2;
}
