#pragma once

// Copies and clears of rows, inline: rows of a few bytes are copied once per row of
// a tall picture, on both sides of the row callbacks, and a call into the C library
// for each costs more than the bytes. Longer rows go to memcpy and memset.

#include <cstddef>
#include <cstdint>
#include <cstring>

inline void CopyRowBytes(uint8_t* destination, const uint8_t* source, size_t count) {
    // Two copies of a fixed size that meet or overlap cover every count up to twice it.
    if (count >= 8 && count <= 16) {
        uint64_t head, tail;
        std::memcpy(&head, source, 8);
        std::memcpy(&tail, source + count - 8, 8);
        std::memcpy(destination, &head, 8);
        std::memcpy(destination + count - 8, &tail, 8);
    } else if (count >= 4 && count < 8) {
        uint32_t head, tail;
        std::memcpy(&head, source, 4);
        std::memcpy(&tail, source + count - 4, 4);
        std::memcpy(destination, &head, 4);
        std::memcpy(destination + count - 4, &tail, 4);
    } else if (count > 0 && count < 4) {
        destination[0] = source[0];
        destination[count / 2] = source[count / 2];
        destination[count - 1] = source[count - 1];
    } else if (count > 16) {
        std::memcpy(destination, source, count);
    }
}

inline void ClearRowBytes(uint8_t* row, size_t count) {
    const uint64_t zero = 0;
    if (count >= 8 && count <= 16) {
        std::memcpy(row, &zero, 8);
        std::memcpy(row + count - 8, &zero, 8);
    } else if (count >= 4 && count < 8) {
        std::memcpy(row, &zero, 4);
        std::memcpy(row + count - 4, &zero, 4);
    } else if (count > 0 && count < 4) {
        row[0] = row[count / 2] = row[count - 1] = 0;
    } else if (count > 16) {
        std::memset(row, 0, count);
    }
}
