// Symbols of the host framework library keep default visibility, so a plug-in
// built with -fvisibility=hidden still binds to the host's own classes.
#pragma once

#define ZKM_HOST_API __attribute__((visibility("default")))
