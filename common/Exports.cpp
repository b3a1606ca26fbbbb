// The four exports: a null request gives RC_PARAMETER and touches nothing;
// otherwise the driver's result comes back unchanged.

#include "common/Drivers.h"
#include "kernel/Codes.h"
#include "kernel/Stdcall.h"

KernelHookTable gHookTable = {};

extern "C" {

KRN_EXPORT int32_t KRN_STDCALL fltInfo(InfoRequest* request) {
    if (request == nullptr) return RC_PARAMETER;
    return GetFileInfo(request);
}

KRN_EXPORT int32_t KRN_STDCALL fltLoad(LoadRequest* request) {
    if (request == nullptr) return RC_PARAMETER;
    return LoadImage(request);
}

KRN_EXPORT int32_t KRN_STDCALL fltSave(SaveRequest* request) {
    if (request == nullptr) return RC_PARAMETER;
    return SaveImage(request);
}

KRN_EXPORT int32_t KRN_STDCALL fltDeletePage(DeletePageRequest* request) {
    if (request == nullptr) return RC_PARAMETER;
    return DeleteIconPage(request);
}

#if defined(_WIN32)
// Nothing to set up or tear down per process or thread: the one process-wide item,
// the hook table above, is refilled from the kernel by every load and save that uses it.
int KRN_STDCALL DllMain(void*, unsigned long, void*) { return 1; }
#endif
}
