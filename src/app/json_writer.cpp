#include "app/json_writer.h"

namespace quillor {

namespace {

void WriteString(const std::string& text, std::string& out)
{
    static const char* const kHex = "0123456789ABCDEF";
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += kHex[(c >> 4) & 0x0F];
                out += kHex[c & 0x0F];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void Write(const nlohmann::ordered_json& value, std::string& out)
{
    switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            if (!first) {
                out += ',';
            }
            first = false;
            WriteString(name, out);
            out += ':';
            Write(member, out);
        }
        out += '}';
        break;
    }
    case nlohmann::ordered_json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) {
                out += ',';
            }
            first = false;
            Write(item, out);
        }
        out += ']';
        break;
    }
    case nlohmann::ordered_json::value_t::string:
        WriteString(value.get_ref<const std::string&>(), out);
        break;
    default: // numbers, Booleans, null
        out += value.dump();
    }
}

} // namespace

std::string JsonText(const nlohmann::ordered_json& value)
{
    std::string out;
    Write(value, out);
    return out;
}

} // namespace quillor
