/*
** LuaLexer.h: the tokens of Lua 5.0 and the scanner that produces them.
**
** The scanner reads bytes from a Zio one at a time, classifies them only
** through the fixed ASCII table of LuaCharClass, and keeps the text of the
** token being scanned in a growable buffer (used for numerals, strings and
** for the "near `...'" part of error messages). It does not skip a first
** "#" line: that belongs to the file loader of the auxiliary library.
*/
#ifndef OSTREL_LUALEXER_H
#define OSTREL_LUALEXER_H

#include "Lua/LuaObject.h"
#include "Lua/LuaZio.h"

/*
** Single-character tokens are the byte itself (0..255); everything else
** starts above. The reserved words come first and in this order: a
** reserved StringObject stores its index here plus one.
*/
enum Token : int {
    TokenFirstReserved = 257,
    TokenAnd = TokenFirstReserved,
    TokenBreak,
    TokenDo,
    TokenElse,
    TokenElseif,
    TokenEnd,
    TokenFalse,
    TokenFor,
    TokenFunction,
    TokenIf,
    TokenIn,
    TokenLocal,
    TokenNil,
    TokenNot,
    TokenOr,
    TokenRepeat,
    TokenReturn,
    TokenThen,
    TokenTrue,
    TokenUntil,
    TokenWhile,
    /* other multi-character tokens */
    TokenConcat,
    TokenDots,
    TokenEqual,
    TokenGreaterEqual,
    TokenLessEqual,
    TokenNotEqual,
    /* tokens with a value */
    TokenName,
    TokenNumber,
    TokenString,
    TokenEndOfStream,
};
constexpr int ReservedWordCount = TokenWhile - TokenFirstReserved + 1;

struct TokenInfo {
    int token;
    lua_Number number;    /* TokenNumber */
    StringObject* string; /* TokenName, TokenString */
};

struct FuncState;

struct Lexer {
    lua_State* L;
    Zio* input;
    LexerBuffer* buffer;    /* text of the token being (or last) scanned */
    std::size_t textLength; /* bytes used in buffer */
    int current;            /* the byte after the scanned text, or EndOfStream */
    int lineNumber;         /* line of `current' */
    int lastLine;           /* line of the last token consumed by the parser */
    TokenInfo token;        /* the current token */
    TokenInfo ahead;        /* one token of lookahead, TokenEndOfStream + 1 when empty */
    bool hasAhead;
    FuncState* fs;        /* the function being compiled (owned by the parser) */
    StringObject* source; /* chunk name, for messages and debug information */
};

/* start scanning z; the first token is read by the first LexerNext */
void LexerSetInput(lua_State* L, Lexer* lexer, Zio* z, LexerBuffer* buffer, StringObject* source);
/* advance to the next token (lastLine becomes the line of the consumed one) */
void LexerNext(Lexer* lexer);
/* scan the token after the current one into lexer->ahead */
void LexerLookahead(Lexer* lexer);

/* printable form of a token for messages; `scratch' holds at least 2 bytes */
const char* TokenToString(int token, char* scratch);

/* "chunk:line: message near `text'" as LUA_ERRSYNTAX */
[[noreturn]] void LexerErrorNear(Lexer* lexer, const char* message, const char* nearText, int line);
/* the message near the current token, at the current line */
[[noreturn]] void LexerSyntaxError(Lexer* lexer, const char* message);
/* "too many <what> (limit=<limit>)" when value exceeds limit */
void LexerCheckLimit(Lexer* lexer, int value, int limit, const char* what);

#endif
