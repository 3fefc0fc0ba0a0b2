#include "KeepModuleLoaded.h"

#include <dlfcn.h>

#include <mutex>

namespace reruduz
{

void keepThisModuleLoaded()
{
    static std::once_flag once;

    std::call_once (once, [] {
        Dl_info info {};

        // Opening the module again, already loaded, with RTLD_NODELETE marks
        // it as never to be unloaded. The handle is kept on purpose.
        if (dladdr (reinterpret_cast<void*> (&keepThisModuleLoaded), &info) != 0 && info.dli_fname != nullptr)
            dlopen (info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    });
}

} // namespace reruduz
