/*
 * Declares the factory that the plug-in's get_providers hands to the host.
 */
#pragma once

#include "plugin/zkm_provider.h"

class kelvor_3Provider : public ZKMSocketDeviceProvider {
 public:
  ZKMSocketDevice* create() const override;
};
