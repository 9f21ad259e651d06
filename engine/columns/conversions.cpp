// Number and text conversions over fixed-width record characters.
#include <cstring>

#include "engine/engine4.hpp"

// Converts between 32-bit integers and fixed-width record characters that have no ending zero, and
// trims or upper-cases text in place. The number routines work digit by digit, and a value too
// wide for its field becomes asterisks. The functions share no state.
int32_t conv4text_to_long(const char *chars, int16_t width) {
    int n = width < 0 ? 0 : width;
    if (n > 127) n = 127;
    char work[128];
    memcpy(work, chars, size_t(n));
    work[n] = '\0';
    const char *p = work;
    while (*p == ' ' || (*p >= 9 && *p <= 13)) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    uint32_t value = 0;  // wraps modulo 2^32 beyond the 32-bit range
    // The first other character ends the number: 12.50 gives 12, and blanks give 0.
    while (*p >= '0' && *p <= '9') {
        value = value * 10u + uint32_t(*p - '0');
        p++;
    }
    if (negative) value = 0u - value;
    return int32_t(value);
}

void conv4long_to_text(int32_t value, char *dest, int16_t width) {
    if (width <= 0) return;
    // Negating as unsigned also covers -2147483648, whose magnitude does not fit int32_t.
    uint32_t magnitude = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
    uint32_t rest = magnitude;
    for (int i = width - 1; i >= 0; i--) {
        dest[i] = char('0' + rest % 10);
        rest /= 10;
    }
    // Digits left over mean the field is too narrow: 12345 in width 4 leaves 1.
    if (rest != 0) {
        memset(dest, '*', size_t(width));
        return;
    }
    // The last digit is spared, so 0 stays visible.
    for (int i = 0; i < width - 1 && dest[i] == '0'; i++) dest[i] = ' ';
    if (value >= 0) return;
    // The sign needs a blank: -123 in width 3 becomes ***.
    if (dest[0] != ' ') {
        memset(dest, '*', size_t(width));
        return;
    }
    int first_digit = 0;
    while (dest[first_digit] == ' ') first_digit++;
    dest[first_digit - 1] = '-';
}

void conv4trim_blanks(char *buffer, int16_t size) {
    if (size <= 0) return;
    int end = 0;
    while (end < size && buffer[end] != '\0') end++;
    if (end == size) {
        end = size - 1;
        buffer[end] = '\0';
    }
    while (end > 0 && (buffer[end - 1] == ' ' || buffer[end - 1] == '\0')) {
        buffer[end - 1] = '\0';
        end--;
    }
}

char *conv4upper(char *text) {
    for (char *p = text; *p != '\0'; p++)
        if (*p >= 'a' && *p <= 'z') *p = char(*p - 'a' + 'A');
    return text;
}
