// The name of the operating system and the processor architecture that this program was built
// for, as incident reports record them ("linux x86_64"). Pure; safe on any thread.
#pragma once

#include <string>

namespace vantrel {

std::string os_and_architecture();

}  // namespace vantrel
