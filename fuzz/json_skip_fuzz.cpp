// json_skip_json_value on any text: never reads past the NUL, never recurses
// without bound, and its result stays inside the text.
#include "apiutil.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    char *errpos = nullptr;
    char *end = json_skip_json_value(text, &errpos);
    if (end < text || end > text + size) abort();
    if (errpos && errpos != end) abort();
    free(text);
    return 0;
}
