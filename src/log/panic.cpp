/*
 * Turns fatal errors into a report in the bridge log before the process aborts: panic logs it and
 * also writes it to standard error, and install_panic_hook makes std::terminate log uncaught
 * exceptions the same way, then chain to the handler it replaced.
 */
#include "log/panic.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "log/bridge_log.h"
#include "platform/stderr.h"

namespace vantrel {

namespace {

std::terminate_handler previous_handler = nullptr;
std::atomic<bool> hook_installed{false};

[[noreturn]] void on_terminate() {
    std::string description;
    try {
        // Rethrowing lets the catch clauses below sort the exception by type; with none active,
        // the plain message is used.
        if (auto current = std::current_exception()) std::rethrow_exception(current);
        description = panic_description("terminate called without an active exception",
                                        std::source_location::current());
    } catch (const Fault& fault) {
        description = panic_description(fault.what(), fault.where());
    } catch (const std::exception& e) {
        description = "panicked at <unknown>:0:0:\nuncaught exception: " + std::string(e.what());
    } catch (...) {
        description = "panicked at <unknown>:0:0:\nuncaught exception of unknown type";
    }
    bridge_log("PANIC: " + description);
    // Should the earlier handler return, the abort still ends the process.
    if (previous_handler) previous_handler();
    std::abort();
}

}  // namespace

std::string panic_description(std::string_view message, const std::source_location& where) {
    std::string text = "panicked at ";
    text += where.file_name();
    text += ':' + std::to_string(where.line()) + ':' + std::to_string(where.column());
    if (!message.empty()) {
        text += ":\n";
        text += message;
    }
    return text;
}

std::string current_fault_description() {
    try {
        // Rethrows the exception being handled, so this must be called inside a catch block.
        throw;
    } catch (const Fault& fault) {
        return panic_description(fault.what(), fault.where());
    } catch (const std::exception& e) {
        return "panicked at <unknown>:0:0:\n" + std::string(e.what());
    } catch (...) {
        return "panicked at <unknown>:0:0:\nunknown fault";
    }
}

void install_panic_hook() {
    // The exchange makes a second call a no-op, so on_terminate never becomes its own previous
    // handler.
    if (hook_installed.exchange(true)) return;
    previous_handler = std::set_terminate(on_terminate);
}

void panic(std::string_view message, std::source_location where) {
    auto description = panic_description(message, where);
    bridge_log("PANIC: " + description);
    // The standard report, as an unhandled fatal error prints it.
    write_stderr("fatal error: " + description + "\n");
    std::abort();
}

}  // namespace vantrel
