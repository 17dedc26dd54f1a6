// JSON lines of the devEdoz exchange.

#include "lib/client/devedozjson.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/i18n/charsetvalid.h"
#include "lib/support/error.h"
#include "lib/support/msgs/msgclient.h"
#include "lib/support/strdict.h"

namespace {

using Json = nlohmann::json;

std::string Text(const StrPtr &s)
{
    return std::string(s.Text(), static_cast<size_t>(s.Length()));
}

// The compact form: no white space, UTF-8 as it is, bad bytes as U+FFFD.
std::string Dump(const Json &value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool ParseInteger(const StrPtr &text, long long &value)
{
    const char *s = text.Text();
    int n = text.Length();
    if (n == 0 || n > 20)
        return false;
    int i = (s[0] == '-') ? 1 : 0;
    if (i == n)
        return false;
    for (int k = i; k < n; ++k)
        if (s[k] < '0' || s[k] > '9')
            return false;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(s, &end, 10);
    if (errno == ERANGE || end != s + n)
        return false;
    // Only a text that reads back the same is a number: no leading zeros, no
    // "-0", nothing beyond 64 bits (a long digest stays text).
    if (std::to_string(v) != Text(text))
        return false;
    value = v;
    return true;
}

// Appends text as a JSON string in the compact form's spelling: the quote and
// the backslash escaped, control characters as \b, \t, \n, \f, \r or \u00xx,
// everything else (UTF-8 included) as it is.
void AppendJsonString(std::string &out, std::string_view text)
{
    out += '"';
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text, start, i - start);
        start = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        }
        }
    }
    out.append(text, start, std::string_view::npos);
    out += '"';
}

bool IsWellFormedUtf8(const StrPtr &text)
{
    CharSetUTF8Valid check;
    return check.Check(text.Text(), text.Length()) == 1;
}

Json TypedValue(const StrPtr &text)
{
    long long v;
    if (ParseInteger(text, v))
        return Json(static_cast<int64_t>(v));
    if (text == "true")
        return Json(true);
    if (text == "false")
        return Json(false);
    return Json(Text(text));
}

}  // namespace

int DevEdozJson::TypeOf(const StrPtr &text)
{
    long long v;
    if (ParseInteger(text, v))
        return DJT_INTEGER;
    if (text == "true" || text == "false")
        return DJT_BOOLEAN;
    return DJT_STRING;
}

void DevEdozJson::WriteRequest(StrDict *vars, StrBuf &line)
{
    // Well-formed UTF-8 throughout, the usual case, is written straight out,
    // as the JSON writer below would write it; other bytes are left to it.
    std::map<std::string_view, StrPtr> members;
    bool plain = true;
    {
        StrPtr var, val;
        for (int i = 0; plain && vars->GetVar(i, var, val); ++i) {
            plain = IsWellFormedUtf8(var) && IsWellFormedUtf8(val);
            members[std::string_view(var.Text(), static_cast<size_t>(var.Length()))] = val;
        }
    }
    if (plain) {
        std::string text = "{";
        for (const auto &[name, value] : members) {
            if (text.size() > 1)
                text += ',';
            AppendJsonString(text, name);
            text += ':';
            const std::string_view valueText(value.Text(), static_cast<size_t>(value.Length()));
            if (TypeOf(value) == DJT_STRING)
                AppendJsonString(text, valueText);
            else
                text += valueText;
        }
        text += '}';
        line.Clear();
        line.Append(text.data(), static_cast<int>(text.size()));
        return;
    }
    Json object = Json::object();
    StrPtr var, val;
    for (int i = 0; vars->GetVar(i, var, val); ++i)
        object[Text(var)] = TypedValue(val);
    std::string text = Dump(object);
    line.Clear();
    line.Append(text.data(), static_cast<int>(text.size()));
}

void DevEdozJson::WriteQuit(StrBuf &line)
{
    Json object = Json::object();
    object["devEdoz"] = "quit";
    std::string text = Dump(object);
    line.Clear();
    line.Append(text.data(), static_cast<int>(text.size()));
}

int DevEdozReply::Classify(const StrPtr &line, const StrPtr &operation, StrDict *results, bool *pass, Error *e)
{
    // The usual answer, a success with nothing else, as the reader below
    // takes it: outcome 0, no pass, its one member copied.
    if (std::string_view(line.Text(), static_cast<size_t>(line.Length())) == "{\"result\":true}") {
        if (results)
            results->SetVar("result", "true");
        return 0;
    }
    const char *begin = line.Text();
    Json reply = Json::parse(begin, begin + line.Length(), nullptr, false);
    if (reply.is_discarded()) {
        e->Set(MsgClient::DevEdozBadJson) << line;
        return 1;
    }
    if (!reply.is_object() || !reply.contains("result")) {
        e->Set(MsgClient::DevEdozNoResult) << line;
        return 1;
    }

    int outcome = 1;
    bool numeric = false;
    const Json &result = reply["result"];
    if (result.is_string()) {
        const std::string &word = result.get_ref<const std::string &>();
        if (word == "success") {
            outcome = 0;
        } else if (word == "pass") {
            outcome = 0;
            if (pass)
                *pass = true;
        } else if (word != "error") {
            e->Set(MsgClient::DevEdozBadResult) << line;
            return 1;
        }
    } else if (result.is_boolean()) {
        outcome = result.get<bool>() ? 0 : 1;
        numeric = true;
    } else if (result.is_number_unsigned()) {
        outcome = static_cast<int>(static_cast<uint32_t>(result.get<uint64_t>()));
        numeric = true;
    } else if (result.is_number_integer()) {
        outcome = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(result.get<int64_t>())));
        numeric = true;
    } else {
        e->Set(MsgClient::DevEdozBadResult) << line;
        return 1;
    }

    // A boolean or numeric result may still hand the operation back through a
    // member named after it.
    if (numeric && pass) {
        auto own = reply.find(Text(operation));
        if (own != reply.end() && own->is_string() && own->get_ref<const std::string &>() == "pass")
            *pass = true;
    }

    if (outcome != 0) {
        auto error = reply.find("error");
        if (error != reply.end()) {
            std::string text = error->is_string() ? error->get_ref<const std::string &>() : Dump(*error);
            e->Set(MsgClient::DevEdozAgentError) << text.c_str();
            return outcome;
        }
    }

    if (results) {
        // The object is a sorted map: members come in ascending order of names.
        for (auto it = reply.begin(); it != reply.end(); ++it) {
            std::string text;
            if (it->is_string())
                text = it->get_ref<const std::string &>();
            else if (it->is_number_unsigned())
                text = std::to_string(it->get<uint64_t>());
            else if (it->is_number_integer())
                text = std::to_string(it->get<int64_t>());
            else if (it->is_boolean())
                text = it->get<bool>() ? "true" : "false";
            else
                continue;
            results->SetVar(StrPtr(it.key().c_str(), static_cast<int>(it.key().size())),
                            StrPtr(text.data(), static_cast<int>(text.size())));
        }
    }
    return outcome;
}
