// Lua modules whose source text is part of the program, served to require by
// the engine's own module searcher. The texts are those of the installed
// open-source modules, read when the program is built; a module that was not
// installed at build time is simply not in the table.
#pragma once

#include <cstddef>

struct EmbeddedModule {
    const char *name;            // as given to require
    const unsigned char *text;   // the module's source text
    size_t size;
};

// The table and its length (generated at build time).
extern const EmbeddedModule kEmbeddedModules[];
extern const int kEmbeddedModuleCount;

// The module of that name, or null.
const EmbeddedModule *FindEmbeddedModule(const char *name);
