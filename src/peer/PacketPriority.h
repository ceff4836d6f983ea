// DeliveryKind and SendPriority are defined by the reliability layer, which serves them.
#pragma once

#include "reliability/PacketPriority.h"  // IWYU pragma: export
