/*
 * Turns a fixed number into its English text by plain indexing: a text's position in kTexts is its
 * number, and BuiltinText checks the range before reading the slot. The table is constexpr, so it
 * can be read during the static initialisation of other files, and the views point at literals
 * that live as long as the program. The array's size comes from kBuiltinTextCount: one entry too
 * many fails to compile, but one too few silently leaves an empty view at the end. Count, entries
 * and numbers therefore have to change together.
 */
#include "sync/lang/builtin_texts.h"

using namespace std::string_view_literals;

namespace {

// The English texts in their fixed order. Entries no code reads are kept
// empty: a number, once given, never moves.
constexpr std::string_view kTexts[kBuiltinTextCount] = {
    "B"sv,                                 // 0
    "EB"sv,                                // 1
    "GB"sv,                                // 2
    "kB"sv,                                // 3
    "MB"sv,                                // 4
    "PB"sv,                                // 5
    "TB"sv,                                // 6
    ""sv,                                  // 7: reserved
    ""sv,                                  // 8: reserved
    ""sv,                                  // 9: reserved
    "All files (*.*)\0*.*\0"sv,            // 10
    ""sv,                                  // 11: reserved
    ""sv,                                  // 12: reserved
    ""sv,                                  // 13: reserved
    ""sv,                                  // 14: reserved
    ""sv,                                  // 15: reserved
    ""sv,                                  // 16: reserved
    ""sv,                                  // 17: reserved
    ""sv,                                  // 18: reserved
    ""sv,                                  // 19: reserved
    ""sv,                                  // 20: reserved
    ""sv,                                  // 21: reserved
    ""sv,                                  // 22: reserved
    ""sv,                                  // 23: reserved
    ""sv,                                  // 24: reserved
    ""sv,                                  // 25: reserved
    ""sv,                                  // 26: reserved
    ""sv,                                  // 27: reserved
    ""sv,                                  // 28: reserved
    ""sv,                                  // 29: reserved
    ""sv,                                  // 30: reserved
    ""sv,                                  // 31: reserved
    ""sv,                                  // 32: reserved
    ""sv,                                  // 33: reserved
    ""sv,                                  // 34: reserved
    ""sv,                                  // 35: reserved
    ""sv,                                  // 36: reserved
    ""sv,                                  // 37: reserved
    ""sv,                                  // 38: reserved
    ""sv,                                  // 39: reserved
    ""sv,                                  // 40: reserved
    ""sv,                                  // 41: reserved
    ""sv,                                  // 42: reserved
    ""sv,                                  // 43: reserved
    ""sv,                                  // 44: reserved
    ""sv,                                  // 45: reserved
    ""sv,                                  // 46: reserved
    ""sv,                                  // 47: reserved
    ""sv,                                  // 48: reserved
    ""sv,                                  // 49: reserved
    ""sv,                                  // 50: reserved
    ""sv,                                  // 51: reserved
    ""sv,                                  // 52: reserved
    ""sv,                                  // 53: reserved
    ""sv,                                  // 54: reserved
    ""sv,                                  // 55: reserved
    ""sv,                                  // 56: reserved
    ""sv,                                  // 57: reserved
    ""sv,                                  // 58: reserved
    ""sv,                                  // 59: reserved
    ""sv,                                  // 60: reserved
    ""sv,                                  // 61: reserved
    ""sv,                                  // 62: reserved
    ""sv,                                  // 63: reserved
    ""sv,                                  // 64: reserved
    ""sv,                                  // 65: reserved
    ""sv,                                  // 66: reserved
    ""sv,                                  // 67: reserved
    ""sv,                                  // 68: reserved
    ""sv,                                  // 69: reserved
    ""sv,                                  // 70: reserved
    "en"sv,                                // 71
    ""sv,                                  // 72: reserved
    ""sv,                                  // 73: reserved
    ""sv,                                  // 74: reserved
    ""sv,                                  // 75: reserved
    ""sv,                                  // 76: reserved
    ""sv,                                  // 77: reserved
    ""sv,                                  // 78: reserved
    ""sv,                                  // 79: reserved
    ""sv,                                  // 80: reserved
    ""sv,                                  // 81: reserved
    ""sv,                                  // 82: reserved
    ""sv,                                  // 83: reserved
    ""sv,                                  // 84: reserved
    ""sv,                                  // 85: reserved
    ""sv,                                  // 86: reserved
    ""sv,                                  // 87: reserved
    ""sv,                                  // 88: reserved
    ""sv,                                  // 89: reserved
    ""sv,                                  // 90: reserved
    ""sv,                                  // 91: reserved
    ""sv,                                  // 92: reserved
    ""sv,                                  // 93: reserved
    ""sv,                                  // 94: reserved
    ""sv,                                  // 95: reserved
    ""sv,                                  // 96: reserved
    ""sv,                                  // 97: reserved
    ""sv,                                  // 98: reserved
    ""sv,                                  // 99: reserved
    ""sv,                                  // 100: reserved
    ""sv,                                  // 101: reserved
    ""sv,                                  // 102: reserved
    ""sv,                                  // 103: reserved
    ""sv,                                  // 104: reserved
    ""sv,                                  // 105: reserved
    ""sv,                                  // 106: reserved
    ""sv,                                  // 107: reserved
    ""sv,                                  // 108: reserved
    ""sv,                                  // 109: reserved
    ""sv,                                  // 110: reserved
    ""sv,                                  // 111: reserved
    ""sv,                                  // 112: reserved
    ""sv,                                  // 113: reserved
    ""sv,                                  // 114: reserved
    ""sv,                                  // 115: reserved
    ""sv,                                  // 116: reserved
    ""sv,                                  // 117: reserved
    ""sv,                                  // 118: reserved
    ""sv,                                  // 119: reserved
    ""sv,                                  // 120: reserved
    ""sv,                                  // 121: reserved
    ""sv,                                  // 122: reserved
    ""sv,                                  // 123: reserved
    ""sv,                                  // 124: reserved
    ""sv,                                  // 125: reserved
    ""sv,                                  // 126: reserved
    ""sv,                                  // 127: reserved
    ""sv,                                  // 128: reserved
    ""sv,                                  // 129: reserved
    ""sv,                                  // 130: reserved
    ""sv,                                  // 131: reserved
    ""sv,                                  // 132: reserved
    ""sv,                                  // 133: reserved
    ""sv,                                  // 134: reserved
    ""sv,                                  // 135: reserved
    ""sv,                                  // 136: reserved
    ""sv,                                  // 137: reserved
    ""sv,                                  // 138: reserved
    ""sv,                                  // 139: reserved
    ""sv,                                  // 140: reserved
    ""sv,                                  // 141: reserved
    ""sv,                                  // 142: reserved
    ""sv,                                  // 143: reserved
    ""sv,                                  // 144: reserved
    ""sv,                                  // 145: reserved
    ""sv,                                  // 146: reserved
    ""sv,                                  // 147: reserved
    ""sv,                                  // 148: reserved
    ""sv,                                  // 149: reserved
    ""sv,                                  // 150: reserved
    ""sv,                                  // 151: reserved
    ""sv,                                  // 152: reserved
    ""sv,                                  // 153: reserved
    ""sv,                                  // 154: reserved
    ""sv,                                  // 155: reserved
    ""sv,                                  // 156: reserved
    ""sv,                                  // 157: reserved
    ""sv,                                  // 158: reserved
    ""sv,                                  // 159: reserved
    ""sv,                                  // 160: reserved
    ""sv,                                  // 161: reserved
    ""sv,                                  // 162: reserved
    ""sv,                                  // 163: reserved
    ""sv,                                  // 164: reserved
    ""sv,                                  // 165: reserved
    ""sv,                                  // 166: reserved
    ""sv,                                  // 167: reserved
    "torrent is not valid bencoding"sv,    // 168
    "torrent contains no piece hashes"sv,  // 169
    "unsupported piece size (%z)"sv,       // 170
    ""sv,                                  // 171: reserved
    ""sv,                                  // 172: reserved
    ""sv,                                  // 173: reserved
    ""sv,                                  // 174: reserved
    ""sv,                                  // 175: reserved
    ""sv,                                  // 176: reserved
    ""sv,                                  // 177: reserved
    ""sv,                                  // 178: reserved
    ""sv,                                  // 179: reserved
    ""sv,                                  // 180: reserved
    ""sv,                                  // 181: reserved
    ""sv,                                  // 182: reserved
    ""sv,                                  // 183: reserved
    ""sv,                                  // 184: reserved
    ""sv,                                  // 185: reserved
    ""sv,                                  // 186: reserved
    ""sv,                                  // 187: reserved
    ""sv,                                  // 188: reserved
    ""sv,                                  // 189: reserved
    ""sv,                                  // 190: reserved
    ""sv,                                  // 191: reserved
    ""sv,                                  // 192: reserved
    ""sv,                                  // 193: reserved
    ""sv,                                  // 194: reserved
    ""sv,                                  // 195: reserved
    ""sv,                                  // 196: reserved
    ""sv,                                  // 197: reserved
    ""sv,                                  // 198: reserved
    ""sv,                                  // 199: reserved
    ""sv,                                  // 200: reserved
    ""sv,                                  // 201: reserved
    ""sv,                                  // 202: reserved
    ""sv,                                  // 203: reserved
    ""sv,                                  // 204: reserved
    ""sv,                                  // 205: reserved
    ""sv,                                  // 206: reserved
    "There were errors loading the language file. Please see the file Vantrel Vudi.exe.log in the application directory."sv,  // 207
    ""sv,                                    // 208: reserved
    ""sv,                                    // 209: reserved
    ""sv,                                    // 210: reserved
    ""sv,                                    // 211: reserved
    ""sv,                                    // 212: reserved
    ""sv,                                    // 213: reserved
    ""sv,                                    // 214: reserved
    ""sv,                                    // 215: reserved
    ""sv,                                    // 216: reserved
    ""sv,                                    // 217: reserved
    ""sv,                                    // 218: reserved
    ""sv,                                    // 219: reserved
    ""sv,                                    // 220: reserved
    ""sv,                                    // 221: reserved
    ""sv,                                    // 222: reserved
    ""sv,                                    // 223: reserved
    ""sv,                                    // 224: reserved
    ""sv,                                    // 225: reserved
    "software caused connection abort"sv,    // 226
    ""sv,                                    // 227: reserved
    "File exceeds filesystem size limit"sv,  // 228
    ""sv,                                    // 229: reserved
    ""sv,                                    // 230: reserved
    ""sv,                                    // 231: reserved
    ""sv,                                    // 232: reserved
    ""sv,                                    // 233: reserved
    ""sv,                                    // 234: reserved
    ""sv,                                    // 235: reserved
    ""sv,                                    // 236: reserved
    "hostname not found"sv,                  // 237
    ""sv,                                    // 238: reserved
    ""sv,                                    // 239: reserved
    ""sv,                                    // 240: reserved
    ""sv,                                    // 241: reserved
    ""sv,                                    // 242: reserved
    ""sv,                                    // 243: reserved
    ""sv,                                    // 244: reserved
    "offline (timed out)"sv,                 // 245
    ""sv,                                    // 246: reserved
    ""sv,                                    // 247: reserved
    ""sv,                                    // 248: reserved
    "Volume unmounted"sv,                    // 249
    ""sv,                                    // 250: reserved
    ""sv,                                    // 251: reserved
    ""sv,                                    // 252: reserved
    ""sv,                                    // 253: reserved
    ""sv,                                    // 254: reserved
    ""sv,                                    // 255: reserved
    ""sv,                                    // 256: reserved
    "Cancel receiving"sv,                    // 257
    "Remove from all devices"sv,             // 258
    "Remove from this device"sv,             // 259
    "Share with %APPNAME%"sv,                // 260
    "Vudi to this device"sv,                 // 261
    ""sv,                                    // 262: reserved
    ""sv,                                    // 263: reserved
    ""sv,                                    // 264: reserved
    ""sv,                                    // 265: reserved
    ""sv,                                    // 266: reserved
    "%dd %dh"sv,                             // 267
    "%dh %dm"sv,                             // 268
    "%dm %ds"sv,                             // 269
    "%ds"sv,                                 // 270
    "%dw %dd"sv,                             // 271
    "%dy %dw"sv,                             // 272
    ""sv,                                    // 273: reserved
    ""sv,                                    // 274: reserved
    ""sv,                                    // 275: reserved
    ""sv,                                    // 276: reserved
    ""sv,                                    // 277: reserved
    ""sv,                                    // 278: reserved
    ""sv,                                    // 279: reserved
    ""sv,                                    // 280: reserved
    ""sv,                                    // 281: reserved
    ""sv,                                    // 282: reserved
    ""sv,                                    // 283: reserved
    ""sv,                                    // 284: reserved
    ""sv,                                    // 285: reserved
    ""sv,                                    // 286: reserved
    ""sv,                                    // 287: reserved
    ""sv,                                    // 288: reserved
    ""sv,                                    // 289: reserved
    ""sv,                                    // 290: reserved
    ""sv,                                    // 291: reserved
    ""sv,                                    // 292: reserved
    ""sv,                                    // 293: reserved
    ""sv,                                    // 294: reserved
    ""sv,                                    // 295: reserved
    ""sv,                                    // 296: reserved
    ""sv,                                    // 297: reserved
    ""sv,                                    // 298: reserved
    ""sv,                                    // 299: reserved
    ""sv,                                    // 300: reserved
    ""sv,                                    // 301: reserved
    ""sv,                                    // 302: reserved
    ""sv,                                    // 303: reserved
    ""sv,                                    // 304: reserved
    ""sv,                                    // 305: reserved
};

}  // namespace

// Returns the text as stored, with "%APPNAME%" and its like still in place. LanguageTable relies
// on that: it compares these raw texts with the English lines of language files, and puts the
// names in only for the copies it shows. Rewording an entry therefore cuts it off from
// translations that are listed under the old wording. The result needs no freeing and stays good
// for the life of the program.
std::string_view BuiltinText(int number) {
    // Both ends are tested because the number is a signed int: with a count of 306, 0 to 305 are
    // read from the table, while -1 and 306 get the default view. That view has a null data() and
    // length 0, whereas a reserved number yields an empty view with a non-null data(). The two
    // compare equal, so callers should test empty() and not the pointer.
    if (number < 0 || number >= kBuiltinTextCount) return std::string_view();
    // The view's length comes from the "sv" suffix, which counts NUL bytes written inside the
    // literal. Number 10 is 20 bytes long: 15 for the label, a NUL, 3 for the pattern and a
    // closing NUL. Without the suffix the literal would be measured up to its first NUL and only
    // the 15-byte label would remain. Code that needs the whole text must copy it by length, as
    // std::string(view) does, and not through data() as a C string.
    return kTexts[number];
}
