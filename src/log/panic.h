// Fatal internal errors. `panic` (and VANTREL_CHECK) logs "PANIC: panicked at FILE:LINE:COLUMN:"
// and the message to the bridge log, prints the standard report and aborts. install_panic_hook
// makes uncaught exceptions on any thread take the same road before the previously installed
// terminate handler runs.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace vantrel {

// Installs the hook; start-up calls it first. Calling it twice keeps one hook.
void install_panic_hook();

// "panicked at FILE:LINE:COLUMN" (+ ":\n" + message when the message is not empty).
std::string panic_description(std::string_view message, const std::source_location& where);

// The panic text of the exception being handled: call it only inside a catch block. A Fault
// gives its own location; other exceptions "panicked at <unknown>:0:0:" and their message.
std::string current_fault_description();

[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// Thrown-and-uncaught errors that know where they arose; the hook reports their location.
class Fault : public std::exception {
public:
    explicit Fault(std::string message, std::source_location where = std::source_location::current())
        : message_(std::move(message)), where_(where) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

}  // namespace vantrel

// Checked assertion: a false condition is a panic with the condition's text.
#define VANTREL_CHECK(cond)                                                 \
    do {                                                                    \
        if (!(cond)) ::vantrel::panic("assertion failed: " #cond);         \
    } while (0)
