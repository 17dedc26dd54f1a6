// The temporary home of a provider benchmark: a folder for the registry store
// and the client's files (tickets, trust, enviro), pointed at through the
// environment, and the provider log quietened. The caller removes the folder
// (vxtemp::RemoveTree) when it is done.
#pragma once

#include "app/provider/providerlog.h"
#include "tempfolder.h"

#include <cstdlib>
#include <string>

inline void QuietProviderBenchLog(int, const std::string &, const std::string &) {}

// The folder; a folder that cannot be made ends the benchmark program.
inline std::string MakeProviderBenchHome(const char *prefix)
{
    std::string base = vxtemp::MakeTempFolder(prefix);
    if (base.empty())
        std::abort();
    setenv("VESSIX_REGISTRY_DIR", (base + "/registry").c_str(), 1);
    setenv("HOME", base.c_str(), 1);
    setenv("ZQTICKETS", (base + "/tickets").c_str(), 1);
    setenv("ZQTRUST", (base + "/trust").c_str(), 1);
    setenv("ZQENVIRO", (base + "/enviro").c_str(), 1);
    provider_log::SetSink(&QuietProviderBenchLog);
    return base;
}
