// Entry point of the one Vessix executable: the devEdoz bridge ("client"),
// the watchdog ("watchdog ...") or the application.
#include "app/host/applicationhost.h"

int main(int argc, char **argv)
{
    return VessixMain(argc, argv);
}
