// Sets, unsets and restores environment variables for a test: every variable
// touched through the guard gets its old value (or absence) back when the
// guard ends.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace vxtest {

class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;
    ~EnvGuard()
    {
        for (auto &[name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void Set(const std::string &name, const std::string &value)
    {
        Save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string &name)
    {
        Save(name);
        unsetenv(name.c_str());
    }
    // Set to value, or unset when value is null.
    void SetOrUnset(const std::string &name, const char *value)
    {
        if (value)
            Set(name, value);
        else
            Unset(name);
    }

private:
    void Save(const std::string &name)
    {
        if (saved_.count(name))
            return;
        const char *v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace vxtest
