// A start-at-login service held in memory, for the unit tests of what switches it: it records
// the user's choice and can be told to fail as a broken desktop or registry does. Tests only;
// one thread at a time.
#pragma once

#include <expected>
#include <string>

#include "platform/autostart.h"

namespace vantrel::testing {

class FakeAutostart : public Autostart {
public:
    std::expected<bool, std::string> is_enabled() override {
        if (broken_query) return std::unexpected(std::string("cannot tell"));
        return enabled;
    }
    std::expected<void, std::string> enable() override {
        ++enables;
        if (broken_switch) return std::unexpected(std::string("no registry"));
        enabled = true;
        return {};
    }
    std::expected<void, std::string> disable() override {
        if (broken_switch) return std::unexpected(std::string("no registry"));
        enabled = false;
        return {};
    }

    bool enabled = false;
    bool broken_query = false;   // is_enabled fails
    bool broken_switch = false;  // enable and disable fail
    int enables = 0;             // calls of enable, failed ones included
};

}  // namespace vantrel::testing
