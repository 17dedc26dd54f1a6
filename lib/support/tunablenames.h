// Numbers of the numeric tunables after the debug categories and of the string
// tunables. Placeholder until the full table is generated.
#pragma once
