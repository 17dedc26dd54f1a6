// Captures the calling thread's trace lines at a chosen level of one category.
#pragma once

#include "lib/support/strbuf.h"
#include "lib/support/tunables.h"

#include <string>
#include <vector>

class TraceCapture : public DebugOutputHook {
public:
    TraceCapture(int category, int level) : category(category)
    {
        Tunables::SetThreadLevel(category, level);
        // The hook is the object itself, so it must stay at a fixed address; that is why copying
        // is deleted.
        DebugLog::SetHook(this);
    }
    ~TraceCapture() override
    {
        // The hook is removed before lines and buffer are destroyed. It is set to null rather than
        // to an earlier hook, so captures do not nest.
        DebugLog::SetHook(nullptr);
        Tunables::SetThreadLevel(category, -1);
    }
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    // The explicit length keeps any zero bytes within a line.
    void LineComplete() override { lines.emplace_back(buffer.Text(), buffer.Length()); }
    StrBuf &Buffer() override { return buffer; }

    // Every line so far, joined.
    std::string All() const
    {
        // Lines are joined as captured, with no separator added.
        std::string all;
        for (const std::string &l : lines)
            all += l;
        return all;
    }

    std::vector<std::string> lines;

private:
    int category;
    StrBuf buffer;
};
