/*
 * Turns the reasons trust_path refuses a path into phrases that follow the name of what failed.
 * Writer faults go through other_writer_text, so every refusal for writers uses the same words,
 * and an unchecked path gets the text of its system error code.
 */
#include "platform/file_trust.h"

namespace vantrel {

std::string_view other_writer_text(OtherWriter writer) {
    switch (writer) {
        case OtherWriter::None:
            // None, and any value outside the enum, fall through to the empty text below.
            break;
        case OtherWriter::Owner:
            return "belongs to another user";
        case OtherWriter::Group:
            return "is writable by other members of its group";
        case OtherWriter::Everyone:
            return "is writable by every user";
        case OtherWriter::ListedUser:
            return "is writable by another user through its access control list";
        case OtherWriter::ListedGroup:
            return "is writable by another group through its access control list";
    }
    return "";
}

std::string path_fault_text(const PathDistrust& distrust) {
    switch (distrust.fault) {
        case PathFault::Writer:
            return std::string(other_writer_text(distrust.writer));
        case PathFault::NotAFolder:
            return "is not a folder";
        case PathFault::NotARegularFile:
            return "is not a regular file";
        case PathFault::DanglingLink:
            return "is a link that names nothing";
        case PathFault::TooManyLinks:
            return "leads through too many links";
        case PathFault::Unchecked:
            break;
    }
    // Unchecked ends here: with error ENOENT the text is "cannot be checked (No such file or
    // directory (os error 2))".
    return "cannot be checked (" + file_error_text(distrust.error) + ")";
}

}  // namespace vantrel
