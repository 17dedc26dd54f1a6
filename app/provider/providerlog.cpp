// The virtual file service's log sink.

#include "app/provider/providerlog.h"

#include <atomic>
#include <cstdio>

#include "platform/text.h"

namespace provider_log {

namespace {

std::atomic<Sink> currentSink{nullptr};

}  // namespace

void SetSink(Sink sink) { currentSink = sink; }

void Write(int severity, const std::string &label, const std::string &text)
{
    Sink sink = currentSink.load();
    if (sink) {
        sink(severity, label, text);
        return;
    }
    if (severity <= kWarning)
        std::fprintf(stderr, "%s: %s\n", label.c_str(), text.c_str());
}

void Write(int severity, const std::string &label, const std::u16string &text)
{
    Write(severity, label, plat::Utf16ToUtf8Lenient(text));
}

}  // namespace provider_log
