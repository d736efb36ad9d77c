#pragma once
// The panic report: one "[PANIC] thread=… location=… message=… backtrace=…" line on the
// error stream and appended to the panic log, for any fatal failure on any thread.
#include <exception>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace velmora::common {

// Installs the report for the life of the process: the log path is kept, std::terminate and
// the fatal signals (SEGV, BUS, FPE, ILL, ABRT) write the line; a failure on the main thread
// then ends the process with exit code 101. Call it first thing in main.
void install_panic_report(std::filesystem::path log_path);

// Writes the panic line for a failure on the calling thread. Never throws.
void report_panic(std::string_view message,
                  const std::source_location& where = std::source_location::current());

// The formatted line (without line feed), for tests and for callers that need the text.
std::string panic_line(std::string_view thread, std::string_view location, std::string_view message,
                       std::string_view backtrace);

// what() of a caught exception, or "<no message>" when it carries no text.
std::string exception_message(std::exception_ptr error);

// Names the calling thread: the full name is kept for reports, the OS name is cut to 15 bytes.
void set_thread_name(std::string_view name);
// "main" on the process's main thread, else the name given, else "<unnamed>".
std::string current_thread_name();

}  // namespace velmora::common
