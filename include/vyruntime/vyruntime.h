// The whole exported C++ API of vyruntime.
#pragma once

#include <vyruntime/accelerator.h>
#include <vyruntime/export.h>
#include <vyruntime/functions.h>
#include <vyruntime/future.h>
#include <vyruntime/model.h>
#include <vyruntime/model_config.h>
#include <vyruntime/model_variant_handle.h>
#include <vyruntime/ndarray.h>
#include <vyruntime/status.h>
#include <vyruntime/types.h>
