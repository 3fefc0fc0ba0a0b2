#pragma once

namespace reruduz
{

/** Keeps the shared library (or executable) that holds this code loaded for
    the rest of the process. Called before a thread of ours is left to end by
    itself after its owner is gone: a host that unloads the plug-in meanwhile
    would otherwise pull the code out from under it. */
void keepThisModuleLoaded();

} // namespace reruduz
