// The names and meanings of the filter's result and format codes, from the kernel's table.

#include "api/Api.h"
#include "kernel/Codes.h"

namespace orv {

const char* resultName(int32_t code) {
    const CodeText* t = FindCode(RESULT_CODES, code);
    return t ? t->name : "";
}

const char* resultMeaning(int32_t code) {
    const CodeText* t = FindCode(RESULT_CODES, code);
    return t ? t->meaning : OTHER_RESULT_MEANING;
}

const char* formatName(int32_t format) {
    const CodeText* t = FindCode(FORMAT_CODES, format);
    return t ? t->name : "";
}

}  // namespace orv
