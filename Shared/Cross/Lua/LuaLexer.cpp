/*
** LuaLexer.cpp: the scanner of Lua 5.0 source text.
**
** Turns bytes into tokens: names and reserved words, numerals (converted
** by the interpreter's own StringToNumber, so an exponent is collected but
** then refused as a malformed number), quoted strings with their escapes,
** nesting long strings and comments, and the operators. Only "\n" ends a
** line; "\r" is an ordinary blank, so "\r\n" counts once and a lone "\r"
** not at all. A byte above 127 belongs to no class: it is returned as a
** token of its own, which the parser then rejects. The scanner knows
** nothing about the grammar.
*/
#include "Lua/LuaLexer.h"

#include <cstdio>
#include <cstring>

#include "Lua/LuaCall.h"
#include "Lua/LuaCharClass.h"
#include "Lua/LuaParser.h"
#include "Lua/LuaString.h"

namespace {

/* room for the chunk name in compile-time messages (longer than in run-time ones, as in Lua 5.0) */
constexpr int kMessageSourceLength = 80;

/* printable forms of the tokens from TokenFirstReserved on */
const char* const kTokenNames[] = {
    "and",   "break", "do",  "else", "elseif", "end",    "false",    "for",      "function", "if",    "in",
    "local", "nil",   "not", "or",   "repeat", "return", "then",     "true",     "until",    "while", "..",
    "...",   "==",    ">=",  "<=",   "~=",     "<name>", "<number>", "<string>", "<eof>",
};
static_assert(sizeof(kTokenNames) / sizeof(kTokenNames[0]) == TokenEndOfStream - TokenFirstReserved + 1,
              "one name per token");

void AdvanceChar(Lexer* lexer) {
    lexer->current = ZioGetChar(lexer->input);
}

void SaveChar(Lexer* lexer, int c) {
    LexerBuffer* b = lexer->buffer;
    if (lexer->textLength + 1 >= b->size) {
        std::size_t newSize = b->size * 2;
        if (newSize < static_cast<std::size_t>(LuaLimit::MinBufferSize))
            newSize = LuaLimit::MinBufferSize;
        LexerBufferReserve(lexer->L, b, newSize);
    }
    b->buffer[lexer->textLength++] = static_cast<char>(c);
}

void SaveAndAdvance(Lexer* lexer) {
    SaveChar(lexer, lexer->current);
    AdvanceChar(lexer);
}

/* the scanned text as a C string (the buffer always has room for the NUL) */
const char* ScannedText(Lexer* lexer) {
    if (lexer->buffer->size == 0)
        LexerBufferReserve(lexer->L, lexer->buffer, LuaLimit::MinBufferSize);
    lexer->buffer->buffer[lexer->textLength] = '\0';
    return lexer->buffer->buffer;
}

void NewLine(Lexer* lexer) {
    AdvanceChar(lexer); /* skip the '\n' */
    ++lexer->lineNumber;
}

/* an error met while scanning: near the text scanned so far, or near the token's name */
[[noreturn]] void ScanError(Lexer* lexer, const char* message, int token) {
    char scratch[2];
    const char* nearText = (token == TokenString || token == TokenNumber || token == TokenName)
                               ? ScannedText(lexer)
                               : TokenToString(token, scratch);
    LexerErrorNear(lexer, message, nearText, lexer->lineNumber);
}

/*
** The bytes of the current input block from `current' on: current is the
** byte just before the Zio's cursor (ZioGetChar hands out *cursor++). The
** fast paths below read a token straight from the block when the whole
** token lies in it, and otherwise leave everything to the byte-by-byte
** loops.
*/
inline const char* CurrentInBlock(const Lexer* lexer) {
    return lexer->input->cursor - 1;
}
inline const char* BlockEnd(const Lexer* lexer) {
    return lexer->input->cursor + lexer->input->remaining;
}
/* moves current to `at', a byte of the block after current */
inline void AdvanceInBlock(Lexer* lexer, const char* at) {
    Zio* z = lexer->input;
    z->remaining -= static_cast<std::size_t>(at + 1 - z->cursor);
    z->cursor = at + 1;
    lexer->current = static_cast<unsigned char>(*at);
}

inline bool IsDigitByte(const char* p) {
    return LuaCharClass::IsDigit(static_cast<unsigned char>(*p));
}

/*
** A numeral wholly in the block, read as the loop of ReadNumeral reads it:
** true when read. A ".." after the digits (an error) or the end of the
** block first leaves it to the loop.
*/
bool ReadNumeralInBlock(Lexer* lexer, TokenInfo* info) {
    const char* start = CurrentInBlock(lexer);
    const char* end = BlockEnd(lexer);
    const char* p = start;
    while (p < end && IsDigitByte(p)) ++p;
    if (p < end && *p == '.') {
        ++p;
        if (p < end && *p == '.') return false;
    }
    while (p < end && IsDigitByte(p)) ++p;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        while (p < end && IsDigitByte(p)) ++p;
    }
    if (p >= end) return false;
    /* the text goes to the buffer too, NUL-terminated: the conversion and the messages read it there */
    std::size_t length = static_cast<std::size_t>(p - start);
    LexerBuffer* b = lexer->buffer;
    char* text = length < b->size ? b->buffer : LexerBufferReserve(lexer->L, b, length + 1);
    for (std::size_t n = 0; n < length; ++n) text[n] = start[n];
    text[length] = '\0';
    lexer->textLength = length;
    AdvanceInBlock(lexer, p);
    if (!StringToNumber(text, &info->number))
        ScanError(lexer, "malformed number", TokenNumber);
    return true;
}

void ReadNumeral(Lexer* lexer, bool startsWithPoint, TokenInfo* info) {
    if (!startsWithPoint && lexer->current != EndOfStream && ReadNumeralInBlock(lexer, info))
        return;
    if (startsWithPoint)
        SaveChar(lexer, '.');
    while (LuaCharClass::IsDigit(lexer->current))
        SaveAndAdvance(lexer);
    if (lexer->current == '.') {
        SaveAndAdvance(lexer);
        if (lexer->current == '.') {
            SaveAndAdvance(lexer);
            ScanError(lexer, "ambiguous syntax (decimal point x string concatenation)", TokenNumber);
        }
    }
    while (LuaCharClass::IsDigit(lexer->current))
        SaveAndAdvance(lexer);
    if (lexer->current == 'e' || lexer->current == 'E') {
        SaveAndAdvance(lexer);
        if (lexer->current == '+' || lexer->current == '-')
            SaveAndAdvance(lexer);
        while (LuaCharClass::IsDigit(lexer->current))
            SaveAndAdvance(lexer);
    }
    if (!StringToNumber(ScannedText(lexer), &info->number))
        ScanError(lexer, "malformed number", TokenNumber);
}

/*
** Long strings and long comments. On entry the text holds "[" and current
** is the second "["; an inner "[[" opens one more level that an inner "]]"
** closes. A newline right after the opening brackets is dropped. For a
** comment (info == nullptr) the text is discarded line by line.
*/
void ReadLongString(Lexer* lexer, TokenInfo* info) {
    int level = 0;
    SaveAndAdvance(lexer); /* the second '[' */
    if (lexer->current == '\n')
        NewLine(lexer);
    for (;;) {
        switch (lexer->current) {
        case EndOfStream:
            ScanError(lexer, info ? "unfinished long string" : "unfinished long comment", TokenEndOfStream);
        case '[':
            SaveAndAdvance(lexer);
            if (lexer->current == '[') {
                ++level;
                SaveAndAdvance(lexer);
            }
            break;
        case ']':
            SaveAndAdvance(lexer);
            if (lexer->current == ']') {
                if (level == 0) {
                    SaveAndAdvance(lexer);
                    if (info)
                        info->string = StringNew(lexer->L, lexer->buffer->buffer + 2, lexer->textLength - 4);
                    return;
                }
                --level;
                SaveAndAdvance(lexer);
            }
            break;
        case '\n':
            SaveChar(lexer, '\n');
            NewLine(lexer);
            if (!info)
                lexer->textLength = 0; /* a comment keeps no text */
            break;
        default:
            SaveAndAdvance(lexer);
        }
    }
}

/* \ddd: up to three decimal digits, at most 255 */
void ReadDecimalEscape(Lexer* lexer) {
    int value = 0;
    int digits = 0;
    do {
        value = value * 10 + (lexer->current - '0');
        AdvanceChar(lexer);
    } while (++digits < 3 && LuaCharClass::IsDigit(lexer->current));
    if (value > 255)
        ScanError(lexer, "escape sequence too large", TokenString);
    SaveChar(lexer, value);
}

void ReadEscape(Lexer* lexer) {
    AdvanceChar(lexer); /* the backslash is not kept */
    int translated;
    switch (lexer->current) {
    case 'a':
        translated = '\a';
        break;
    case 'b':
        translated = '\b';
        break;
    case 'f':
        translated = '\f';
        break;
    case 'n':
        translated = '\n';
        break;
    case 'r':
        translated = '\r';
        break;
    case 't':
        translated = '\t';
        break;
    case 'v':
        translated = '\v';
        break;
    case '\n':
        SaveChar(lexer, '\n');
        NewLine(lexer);
        return;
    case EndOfStream:
        return; /* the string loop reports it */
    default:
        if (LuaCharClass::IsDigit(lexer->current))
            ReadDecimalEscape(lexer);
        else
            SaveAndAdvance(lexer); /* \\, \", \' and any other byte stand for themselves */
        return;
    }
    SaveChar(lexer, translated);
    AdvanceChar(lexer);
}

/* a quoted string without escapes or line ends, wholly in the block: true when read */
bool ReadSimpleString(Lexer* lexer, int delimiter, TokenInfo* info) {
    const char* start = CurrentInBlock(lexer); /* the opening quote */
    const char* end = BlockEnd(lexer);
    const char* p = start + 1;
    while (p < end && *p != delimiter && *p != '\\' && *p != '\n') ++p;
    if (p + 1 >= end || *p != delimiter)
        return false; /* an escape, a line end, or the end of the block first */
    std::size_t length = static_cast<std::size_t>(p - start) + 1; /* with both quotes */
    /* the text with its quotes stays in the buffer, for messages near the token */
    char* text = LexerBufferReserve(lexer->L, lexer->buffer, length + 1);
    std::memcpy(text, start, length);
    lexer->textLength = length;
    info->string = StringNew(lexer->L, start + 1, length - 2);
    AdvanceInBlock(lexer, p + 1);
    return true;
}

void ReadString(Lexer* lexer, int delimiter, TokenInfo* info) {
    if (lexer->current != EndOfStream && ReadSimpleString(lexer, delimiter, info))
        return;
    SaveAndAdvance(lexer); /* the opening quote is part of the text shown in messages */
    while (lexer->current != delimiter) {
        switch (lexer->current) {
        case EndOfStream:
            ScanError(lexer, "unfinished string", TokenEndOfStream);
        case '\n':
            ScanError(lexer, "unfinished string", TokenString);
        case '\\':
            ReadEscape(lexer);
            break;
        default:
            SaveAndAdvance(lexer);
        }
    }
    SaveAndAdvance(lexer); /* the closing quote */
    info->string = StringNew(lexer->L, lexer->buffer->buffer + 1, lexer->textLength - 2);
}

void ReadName(Lexer* lexer, TokenInfo* info) {
    StringObject* name;
    const char* start = CurrentInBlock(lexer);
    const char* end = BlockEnd(lexer);
    const char* p = start + 1;
    while (p < end && (LuaCharClass::IsAlnum(static_cast<unsigned char>(*p)) || *p == '_')) ++p;
    if (p < end) {
        /* wholly in the block: no copy (messages near a name take it from the token) */
        name = StringNew(lexer->L, start, static_cast<std::size_t>(p - start));
        AdvanceInBlock(lexer, p);
    } else {
        do {
            SaveAndAdvance(lexer);
        } while (LuaCharClass::IsAlnum(lexer->current) || lexer->current == '_');
        name = StringNew(lexer->L, lexer->buffer->buffer, lexer->textLength);
    }
    info->string = name;
    info->token = name->reserved ? TokenFirstReserved + name->reserved - 1 : TokenName;
}

/* skip a comment; current is the byte after "--" */
void SkipComment(Lexer* lexer) {
    if (lexer->current == '[') {
        AdvanceChar(lexer);
        if (lexer->current == '[') {
            lexer->textLength = 0;
            SaveChar(lexer, '[');
            ReadLongString(lexer, nullptr);
            lexer->textLength = 0;
            return;
        }
    }
    while (lexer->current != '\n' && lexer->current != EndOfStream)
        AdvanceChar(lexer);
}

/* a one- or two-character operator: `second' follows `first' or not */
int Operator(Lexer* lexer, int single, int twoCharToken) {
    AdvanceChar(lexer);
    if (lexer->current != '=')
        return single;
    AdvanceChar(lexer);
    return twoCharToken;
}

int Scan(Lexer* lexer, TokenInfo* info) {
    lexer->textLength = 0;
    for (;;) {
        int c = lexer->current;
        switch (c) {
        case '\n':
            NewLine(lexer);
            continue;
        case '-':
            AdvanceChar(lexer);
            if (lexer->current != '-')
                return '-';
            AdvanceChar(lexer);
            SkipComment(lexer);
            continue;
        case '[':
            SaveAndAdvance(lexer);
            if (lexer->current != '[')
                return '[';
            ReadLongString(lexer, info);
            return TokenString;
        case '=':
            return Operator(lexer, '=', TokenEqual);
        case '<':
            return Operator(lexer, '<', TokenLessEqual);
        case '>':
            return Operator(lexer, '>', TokenGreaterEqual);
        case '~':
            return Operator(lexer, '~', TokenNotEqual);
        case '"':
        case '\'':
            ReadString(lexer, c, info);
            return TokenString;
        case '.':
            SaveAndAdvance(lexer);
            if (lexer->current == '.') {
                SaveAndAdvance(lexer);
                if (lexer->current != '.')
                    return TokenConcat;
                SaveAndAdvance(lexer);
                return TokenDots;
            }
            if (!LuaCharClass::IsDigit(lexer->current))
                return '.';
            lexer->textLength = 0;
            ReadNumeral(lexer, true, info);
            return TokenNumber;
        case EndOfStream:
            return TokenEndOfStream;
        default:
            if (LuaCharClass::IsSpace(c)) {
                /* a run of blanks (not line ends) at once, as far as the block goes */
                const char* p = CurrentInBlock(lexer) + 1;
                const char* end = BlockEnd(lexer);
                while (p < end && *p != '\n' && LuaCharClass::IsSpace(static_cast<unsigned char>(*p))) ++p;
                if (p < end)
                    AdvanceInBlock(lexer, p);
                else
                    AdvanceChar(lexer);
                continue;
            }
            if (LuaCharClass::IsDigit(c)) {
                ReadNumeral(lexer, false, info);
                return TokenNumber;
            }
            if (LuaCharClass::IsAlpha(c) || c == '_') {
                ReadName(lexer, info);
                return info->token;
            }
            if (LuaCharClass::IsControl(c)) {
                char text[16];
                std::snprintf(text, sizeof text, "char(%d)", c);
                LexerErrorNear(lexer, "invalid control char", text, lexer->lineNumber);
            }
            AdvanceChar(lexer);
            return c; /* a single-byte token, including bytes above 127 */
        }
    }
}

} // namespace

void LexerInit(lua_State* L) {
    for (int i = 0; i < ReservedWordCount; ++i) {
        StringObject* word = StringNewCString(L, kTokenNames[i]);
        StringFix(word);
        word->reserved = static_cast<lu_byte>(i + 1);
    }
}

void LexerSetInput(lua_State* L, Lexer* lexer, Zio* z, LexerBuffer* buffer, StringObject* source) {
    lexer->L = L;
    lexer->input = z;
    lexer->buffer = buffer;
    lexer->textLength = 0;
    lexer->lineNumber = 1;
    lexer->lastLine = 1;
    lexer->hasAhead = false;
    lexer->token.token = TokenEndOfStream;
    lexer->token.string = nullptr;
    lexer->token.number = 0;
    lexer->ahead = lexer->token;
    lexer->fs = nullptr;
    lexer->source = source;
    if (buffer->size < static_cast<std::size_t>(LuaLimit::MinBufferSize))
        LexerBufferReserve(L, buffer, LuaLimit::MinBufferSize);
    AdvanceChar(lexer);
    /* the first line of a chunk is skipped if it starts with "#" (scripts run as commands) */
    if (lexer->current == '#') {
        do {
            AdvanceChar(lexer);
        } while (lexer->current != '\n' && lexer->current != EndOfStream);
    }
}

void LexerNext(Lexer* lexer) {
    lexer->lastLine = lexer->lineNumber;
    if (lexer->hasAhead) {
        lexer->token = lexer->ahead;
        lexer->hasAhead = false;
    } else {
        lexer->token.token = Scan(lexer, &lexer->token);
    }
}

void LexerLookahead(Lexer* lexer) {
    lexer->ahead.token = Scan(lexer, &lexer->ahead);
    lexer->hasAhead = true;
}

const char* TokenToString(int token, char* scratch) {
    if (token >= TokenFirstReserved)
        return kTokenNames[token - TokenFirstReserved];
    scratch[0] = static_cast<char>(token);
    scratch[1] = '\0';
    return scratch;
}

void LexerErrorNear(Lexer* lexer, const char* message, const char* nearText, int line) {
    char chunk[kMessageSourceLength];
    ChunkId(chunk, StringData(lexer->source), kMessageSourceLength);
    PushFString(lexer->L, "%s:%d: %s near `%s'", chunk, line, message, nearText);
    ThrowError(lexer->L, LUA_ERRSYNTAX);
}

void LexerSyntaxError(Lexer* lexer, const char* message) {
    char scratch[2];
    const char* nearText;
    switch (lexer->token.token) {
    case TokenName:
        nearText = StringData(lexer->token.string);
        break;
    case TokenString:
    case TokenNumber:
        nearText = ScannedText(lexer);
        break;
    default:
        nearText = TokenToString(lexer->token.token, scratch);
    }
    LexerErrorNear(lexer, message, nearText, lexer->lineNumber);
}

void LexerCheckLimit(Lexer* lexer, int value, int limit, const char* what) {
    if (value <= limit)
        return;
    char message[96];
    std::snprintf(message, sizeof message, "too many %s (limit=%d)", what, limit);
    LexerSyntaxError(lexer, message);
}
