// The one application object of the host tests: a VessixApplication on the
// offscreen platform, so that the GUI bridges find it.
#pragma once

#include <cstdlib>

#include "app/host/vessixapplication.h"

namespace hosttest {

inline VessixApplication &TheApp()
{
    static VessixApplication *app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "test_host";
        static char *argv[] = {name, nullptr};
        return new VessixApplication(argc, argv);
    }();
    return *app;
}

} // namespace hosttest
