// What the commands share: the ways images come in, and the save formats as a choice.

#include <cstring>
#include <fstream>

#include "api/Formats.h"
#include "kernel/Codes.h"
#include "api/Api.h"
#include "tools/orvbmp/Messages.h"
#include "tools/orvbmp/Tool.h"

namespace orvbmp {

bool isPngFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char sig[8] = {};
    in.read(sig, 8);
    return in.gcount() == 8 && std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8) == 0;
}

bool readPngFile(const std::string& path, orv::Image& image, std::string& error) {
    bool aboveLimit = false;
    if (orv::readPng(path, image, &error, &aboveLimit)) return true;
    error = pngReadMessage(error, aboveLimit);
    return false;
}

bool readSource(const std::string& path, int32_t page, orv::Image& image, std::string& error) {
    if (isPngFile(path)) return readPngFile(path, image, error);
    const orv::LoadResult r = orv::load(path, page);
    if (r.result != RC_SUCCESS) {
        error = loadMessage(path, r);
        return false;
    }
    image = r.image;
    return true;
}

ChoiceList saveFormatChoices(bool pagesOnly, std::optional<int32_t>* to) {
    ChoiceList list{{}, to};
    for (const orv::SaveFormat& f : orv::saveFormats())
        if (f.pages || !pagesOnly) list.choices.push_back({f.name, f.code});
    return list;
}

}  // namespace orvbmp
