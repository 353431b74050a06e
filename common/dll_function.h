// Functions of a DLL loaded on demand (Windows): as start-up imports, DLLs that most runs never use
// would be loaded into every run.
#pragma once

#include <windows.h>

// Sets *function to name's address in dll, typed as the function it stands for; false when it is missing.
template <typename Function>
bool FindFunction(HMODULE dll, Function** function, const char* name)
{
    *function = reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
    return *function != nullptr;
}
