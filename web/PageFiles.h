#pragma once

#include <string_view>

namespace reruduz::web
{

/** One file of the page, compiled into the relay. */
struct PageFile
{
    const char* data = nullptr;
    int size = 0;
    const char* contentType = "";
};

/** The embedded file served at this request path ("/app.js"; the query, if
    any, already removed), or nullptr. Only these files exist: no path ever
    reaches the file system. */
const PageFile* findPageFile (std::string_view path);

} // namespace reruduz::web
