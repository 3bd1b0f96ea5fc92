// StatusCode: the runtime's error currency. The numbers are part of the API;
// 24, 25 and 31 belong to no code.
#pragma once

#include <cstdint>
#include <string>

#include <vyruntime/export.h>

// The one list of codes: the enumeration and getStatusCodeName both come from it.
#define VYRUNTIME_STATUS_CODES(X)                 \
  X(OK, 0)                                        \
  X(Driver_NotInitialized, 1)                     \
  X(Model_NoTargetCores, 2)                       \
  X(Model_FailedToLoadZRB, 3)                     \
  X(Model_FailedToOpenScaleFile, 4)               \
  X(Model_InvalidScaleValue, 5)                   \
  X(Model_FailedToOpenOutputScale, 6)             \
  X(Model_InvalidOutputScaleValue, 7)             \
  X(Model_FailedToOpenSectionBinary, 8)           \
  X(Model_NotLaunched, 9)                         \
  X(Model_NotAlive, 10)                           \
  X(Acc_CoreAlreadyInUse, 11)                     \
  X(Acc_NoSuchModel, 12)                          \
  X(Driver_FailedToAllocateHostMemory, 13)        \
  X(Driver_FailedToWriteMemoryBuffer, 14)         \
  X(Driver_FailedToReadMemoryBuffer, 15)          \
  X(Model_ZRBAndModelConfigNotMatch, 16)          \
  X(Model_NoGlobalCoreWithGlobalMultiMode, 17)    \
  X(NotImplemented, 18)                           \
  X(Model_FailedToOpenModelDescFile, 19)          \
  X(Model_BrokenZRB, 20)                          \
  X(Model_ShapeMismatched, 21)                    \
  X(Model_DtypeMismatched, 22)                    \
  X(InternalError, 23)                            \
  X(Model_IsPacked, 26)                           \
  X(Model_IsNotPacked, 27)                        \
  X(Acc_TaskQueueNotFound, 28)                    \
  X(MemoryPool_BufNotFound, 29)                   \
  X(MemoryPool_AllocatorNotSet, 30)               \
  X(Model_FailedToAllocMemory, 32)                \
  X(Driver_FailedToPostInfer, 33)                 \
  X(Driver_FailedToWaitDone, 34)                  \
  X(Driver_WaitDoneTimeout, 35)                   \
  X(Model_PredictError, 36)                       \
  X(Model_FailedToSaveTensor, 37)                 \
  X(Model_UnexpectedMemoryFormat, 38)             \
  X(BadAlloc, 39)                                 \
  X(Model_TaskQueueClosed, 40)                    \
  X(Model_TaskQueueTimeout, 41)                   \
  X(Acc_NPUTimeout, 42)                           \
  X(Acc_NoIMemInitFound, 43)                      \
  X(Driver_FailedToAllocateModelMemory, 44)       \
  X(Driver_FailedToBuildCmaIoReq, 45)             \
  X(Driver_FailedToFreeModelMemory, 46)           \
  X(Driver_WrongBaseAddress, 47)                  \
  X(Model_IsNotSupportedHardware, 48)             \
  X(Driver_FailedToLockCore, 49)                  \
  X(Driver_FailedToUnlockCore, 50)                \
  X(Model_InvalidNPUDtype, 51)                    \
  X(Model_InvalidRmemType, 52)                    \
  X(Model_CacheOverflow, 53)                      \
  X(Model_NoCache, 54)                            \
  X(Model_AsyncPipelineCheckFailed, 55)           \
  X(Model_AsyncPipelineNotAlive, 56)              \
  X(Model_AsyncPipelineTimeout, 57)               \
  X(Future_NotValid, 58)                          \
  X(Model_InvalidSupplementary, 59)               \
  X(Model_NumCacheMismatched, 60)                 \
  X(Model_FailedToFindDirectory, 61)              \
  X(Model_FailedToOpenCacheFile, 62)              \
  X(Model_BufferSizeMismatched, 63)               \
  X(Model_InvalidVariantIdx, 64)                  \
  X(Model_AlreadyLaunched, 65)                    \
  X(Model_InvalidBatchParam, 66)

namespace ketrovan {

// A StatusCode does not convert implicitly to bool or an integer, so callers compare with
// StatusCode::OK and need a static_cast to get the number. The fixed int32_t base lets a variable
// hold any 32-bit number, even one without an enumerator such as 24, which is why
// getStatusCodeName has to cope with unnamed values. A value-initialised StatusCode{} is 0 and
// therefore reads as OK.
enum class StatusCode : int32_t {
// Turns one list entry into one enumerator: X(Model_IsPacked, 26) becomes Model_IsPacked = 26,
// although the entry before it is InternalError = 23. Because each number is written out, moving
// or inserting entries renumbers nothing. A repeated name stops compilation, but a repeated number
// compiles here and makes two names for the same code, so take an unused number for a new entry.
#define VYRUNTIME_STATUS_ENUMERATOR(name, value) name = value,
  // The list receives the helper macro's name as X and applies it to each entry, so the helper
  // must be defined before this line. It is undefined right afterwards to keep it out of including
  // files, while the list macro stays defined for further expansions. When adding a code after the
  // last entry, end the former last line with a backslash, or the list stops there.
  VYRUNTIME_STATUS_CODES(VYRUNTIME_STATUS_ENUMERATOR)
#undef VYRUNTIME_STATUS_ENUMERATOR
};

// The enumerator's name, or "" for a number that names no code.
VY_API std::string getStatusCodeName(StatusCode code);

}  // namespace ketrovan
