// Symbol export for libvyruntime.so: everything is hidden unless marked VY_API.
#pragma once

#define VY_API __attribute__((visibility("default")))
