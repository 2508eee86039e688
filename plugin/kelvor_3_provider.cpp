#include "kelvor_3_provider.h"

#include "kelvor_3.h"

ZKMSocketDevice* kelvor_3Provider::create() const { return new kelvor_3(); }
