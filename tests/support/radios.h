#pragma once

#include "radiomodel.h"

// A simulated radio that is in its bootloader from the start.
inline RadioOptions bootloaderRadio()
{
    RadioOptions o;
    o.startInBootloader = true;
    return o;
}
