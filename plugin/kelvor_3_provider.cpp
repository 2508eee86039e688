/*
 * Each create call returns a new kelvor_3 device, owned by the caller.
 */
#include "plugin/kelvor_3_provider.h"

#include "device/kelvor_3.h"

ZKMSocketDevice* kelvor_3Provider::create() const { return new kelvor_3(); }
