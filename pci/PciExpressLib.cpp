// Placeholder; replaced by the PCI Express library.
#include "PciExpressLib.h"
