// The encoding of a request to Vessix's devEdoz pipe and the reading of its
// reply.

#include "lib/client/devedozprotocol.h"

#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

namespace {

using ProtocolJson = nlohmann::json;

// Turns a command and its members into request text, and reply text into a checked Reply. A caller
// encodes a request, sends it by its own means, passes the bytes that come back to ParseReply, and
// can give a member's text to FreeAnswerOf to get the enum value. This table serves both
// directions between answers and words, so a new answer needs its row here. Nothing is shared
// between calls but constant data.
const struct {
    DevEdozProtocol::FreeAnswer answer;
    const char *name;
} kFreeAnswers[] = {
    {DevEdozProtocol::FreeAnswer::Freed, "freed"},
    {DevEdozProtocol::FreeAnswer::Empty, "empty"},
    {DevEdozProtocol::FreeAnswer::InUse, "inUse"},
    {DevEdozProtocol::FreeAnswer::NotInSync, "notInSync"},
    {DevEdozProtocol::FreeAnswer::NotUnpinned, "notUnpinned"},
    {DevEdozProtocol::FreeAnswer::NotPlaceholder, "notPlaceholder"},
};

// A reply member's text: a string as it is, a whole number in decimal, a
// boolean by name; false for anything else (a fraction, null, an array, an
// object), which no reply of the server holds.
bool ProtocolMemberText(const ProtocolJson &value, std::string &text)
{
    switch (value.type()) {
    case ProtocolJson::value_t::string:
        text = value.get<std::string>();
        return true;
    case ProtocolJson::value_t::boolean:
        text = value.get<bool>() ? "true" : "false";
        return true;
    // The parser stores -3 as number_integer but 12 as number_unsigned, so both cases are needed;
    // the unsigned one also keeps values above the signed 64-bit range.
    case ProtocolJson::value_t::number_integer:
        text = std::to_string(value.get<int64_t>());
        return true;
    case ProtocolJson::value_t::number_unsigned:
        text = std::to_string(value.get<uint64_t>());
        return true;
    default:
        return false;
    }
}

}  // namespace

const char *DevEdozProtocol::FreeAnswerName(FreeAnswer answer)
{
    for (const auto &known : kFreeAnswers)
        if (known.answer == answer)
            return known.name;
    return "";
}

// The match is exact and case-sensitive, and answer is left untouched when it fails. The folder
// words kFolder and kFailed have no row, so they give false.
bool DevEdozProtocol::FreeAnswerOf(std::string_view name, FreeAnswer &answer)
{
    for (const auto &known : kFreeAnswers)
        if (name == known.name) {
            answer = known.answer;
            return true;
        }
    return false;
}

std::string DevEdozProtocol::EncodeRequest(std::string_view command, const Members &members)
{
    // The JSON object keeps its members sorted by name.
    ProtocolJson request = ProtocolJson::object();
    // Set before the members, so a member that is itself named "devEdoz" would replace the
    // command.
    request[kCommand] = std::string(command);
    for (const auto &[name, value] : members)
        request[name] = value;
    // Without the replace handler, dump would throw on invalid UTF-8. The command "free" with path
    // "a" gives {"devEdoz":"free","path":"a"}.
    return request.dump(-1, ' ', false, ProtocolJson::error_handler_t::replace);
}

std::string DevEdozProtocol::Reply::Member(const std::string &name) const
{
    auto it = members.find(name);
    // A missing member and an empty one look alike here; Has tells them apart.
    return it == members.end() ? std::string() : it->second;
}

bool DevEdozProtocol::ParseReply(std::string_view text, Reply &reply, std::string &why)
{
    // Cleared first, so a failed parse leaves an empty Reply and nothing from an earlier one.
    reply = Reply();
    why.clear();
    // The NUL has to go before the line feed, which is the last character only once the NUL is cut
    // off.
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    if (text.empty()) {
        why = "the reply is empty";
        return false;
    }
    // The final false turns parse exceptions off; bad input comes back as a discarded value
    // instead.
    const ProtocolJson parsed = ProtocolJson::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded()) {
        why = "the reply is not JSON";
        return false;
    }
    if (!parsed.is_object()) {
        why = "the reply is not a JSON object";
        return false;
    }
    auto result = parsed.find(kResult);
    if (result == parsed.end() || !result->is_boolean()) {
        why = "the reply has no true or false \"result\"";
        return false;
    }
    Reply read;
    read.result = result->get<bool>();
    auto error = parsed.find(kError);
    if (error != parsed.end() && error->is_string())
        read.error = error->get<std::string>();
    // An "error" that is not a string was not taken above, so it counts as no reason too.
    if (!read.result && read.error.empty()) {
        why = "the reply is a failure without a reason";
        return false;
    }
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        std::string value;
        // A member without a text form is skipped and does not fail the reply; Has then reports it
        // as absent.
        if (ProtocolMemberText(it.value(), value))
            read.members[it.key()] = value;
    }
    reply = std::move(read);
    return true;
}
