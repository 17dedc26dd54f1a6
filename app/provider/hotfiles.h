// Hot-file rules and the agent identity.
//
// A rule line is a depot path, a file type and an optional size bound ("<" or
// ">" and a positive number, optionally with a unit letter). The settings
// window accepts a line only when these validators pass; they report through
// the Error and never log or throw.
#pragma once

#include <string>

class Error;

// The path (an optional leading '-', '+' or '&', then depot syntax) is a
// valid rule path outside the client's own syntax.
bool ValidateHotfilePath(const std::u16string &path, const std::u16string &clientName, Error *e);
// Sets an error for a type that is not a base type with valid modifiers.
void ValidateFileType(const std::string &type, Error *e);
// The type and size bound of a rule; an invalid type with no size bound is
// taken as the size bound.
bool ValidateHotfilePattern(const std::u16string &type, const std::u16string &sizeBound, Error *e);

// The text by which the program names itself to the server:
// program/release/platform/change.
std::string GetAgentProgram();
