/*
 * Copies the format byte by byte and swaps each recognised conversion for the next argument, as
 * plain text.
 */
#include "sync/desktop/text_arguments.h"

std::string FillTextArguments(const std::string& format,
                              const std::vector<std::string>& arguments) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 >= format.size()) {
            out += format[i];
            continue;
        }
        size_t end = i + 1;
        if (format.compare(end, 2, "lu") == 0) end += 1;
        const char conversion = format[end];
        if (conversion != 's' && conversion != 'd' && conversion != 'u' && conversion != '@') {
            out += format[i];
            continue;
        }
        // A conversion with no argument left vanishes: "%s of %s" with only "a" gives "a of ".
        // Surplus arguments are ignored.
        if (next < arguments.size()) out += arguments[next];
        ++next;
        i = end;
    }
    return out;
}
