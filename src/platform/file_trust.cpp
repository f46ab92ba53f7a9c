#include "platform/file_trust.h"

namespace vantrel {

std::string_view other_writer_text(OtherWriter writer) {
    switch (writer) {
        case OtherWriter::None:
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

}  // namespace vantrel
