// JSON_decode_string and JSON_find_name on any text: the decoded text never
// outgrows what was consumed, and nothing is read or written past the NUL.
#include "apiutil.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *text = static_cast<char *>(malloc(size + 1));
    memcpy(text, data, size);
    text[size] = '\0';
    size_t real = strlen(text);

    int len = -1, consumed = -1, error = -1;
    char *s = JSON_decode_string(text, &len, &consumed, &error);
    if (len < 0 || consumed < 0 || static_cast<size_t>(consumed) > real ||
        (error != 0 && error != 1))
        abort();
    if (s && (s != text || len >= consumed)) abort();

    memcpy(text, data, size);
    int nlen = -1, nconsumed = -1;
    char *name = JSON_find_name(text, &nlen, &nconsumed);
    if (name < text || name > text + real || nlen < 0 || nlen > nconsumed ||
        name + nconsumed > text + real)
        abort();
    free(text);
    return 0;
}
