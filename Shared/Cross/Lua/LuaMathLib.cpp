/*
** LuaMathLib.cpp: the mathematical library of the interpreter (the global
** table `math`) and the global `__pow`, the function through which the `^'
** operator computes a power of two numbers.
**
** As in Lua 5.0 the angles of sin, cos, tan and their inverses are in
** radians (deg and rad convert), mod is C's fmod (the result takes the sign
** of the dividend), and random draws from the C runtime's generator: no
** arguments give a number in [0,1), one argument m an integer in [1,m], two
** arguments m and n an integer in [m,n]. Each state has a generator of its
** own (the runtime's reentrant form where it has one), started as a new
** process's rand is, so one state sees the numbers that Lua 5.0 shows in a
** process of its own, and states on other threads or in another order do not
** change each other's numbers.
**
** Integer arguments (of random, randomseed and ldexp) are truncated toward
** zero and saturated to the int range instead of being cast, because a cast
** of NaN or of a huge number is undefined. The library does not change the
** floating-point environment.
*/
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "Lua/LuaBuiltins.h"
#include "Lua/lauxlib.h"
#include "Lua/lua.h"
#include "Lua/lualib.h"

namespace {

constexpr lua_Number kPi = 3.14159265358979323846;
constexpr lua_Number kRadiansPerDegree = kPi / 180.0;

int CheckInt(lua_State* L, int arg) {
    lua_Number value = luaL_checknumber(L, arg);
    if (!(value == value)) return 0;
    if (value >= 2147483647.0) return 2147483647;
    if (value <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(value);
}

/* One-argument functions that push f(x). */
template <lua_Number (*Function)(lua_Number)>
int Unary(lua_State* L) {
    lua_pushnumber(L, Function(luaL_checknumber(L, 1)));
    return 1;
}

lua_Number Absolute(lua_Number x) { return std::fabs(x); }
lua_Number Sine(lua_Number x) { return std::sin(x); }
lua_Number Cosine(lua_Number x) { return std::cos(x); }
lua_Number Tangent(lua_Number x) { return std::tan(x); }
lua_Number ArcSine(lua_Number x) { return std::asin(x); }
lua_Number ArcCosine(lua_Number x) { return std::acos(x); }
lua_Number ArcTangent(lua_Number x) { return std::atan(x); }
lua_Number Ceiling(lua_Number x) { return std::ceil(x); }
lua_Number Floor(lua_Number x) { return std::floor(x); }
lua_Number SquareRoot(lua_Number x) { return std::sqrt(x); }
lua_Number NaturalLog(lua_Number x) { return std::log(x); }
lua_Number DecimalLog(lua_Number x) { return std::log10(x); }
lua_Number Exponential(lua_Number x) { return std::exp(x); }
lua_Number Degrees(lua_Number x) { return x / kRadiansPerDegree; }
lua_Number Radians(lua_Number x) { return x * kRadiansPerDegree; }

int MathAtan2(lua_State* L) {
    lua_pushnumber(L, std::atan2(luaL_checknumber(L, 1), luaL_checknumber(L, 2)));
    return 1;
}

int MathMod(lua_State* L) {
    lua_pushnumber(L, MathRemainder(luaL_checknumber(L, 1), luaL_checknumber(L, 2)));
    return 1;
}

int MathPow(lua_State* L) {
    lua_pushnumber(L, std::pow(luaL_checknumber(L, 1), luaL_checknumber(L, 2)));
    return 1;
}

int MathFrexp(lua_State* L) {
    int exponent;
    lua_pushnumber(L, std::frexp(luaL_checknumber(L, 1), &exponent));
    lua_pushnumber(L, static_cast<lua_Number>(exponent));
    return 2;
}

int MathLdexp(lua_State* L) {
    lua_pushnumber(L, std::ldexp(luaL_checknumber(L, 1), CheckInt(L, 2)));
    return 1;
}

/* the argument that wins every comparison with the ones after it */
template <typename Wins>
int PushExtreme(lua_State* L, Wins wins) {
    int count = lua_gettop(L);
    lua_Number extreme = luaL_checknumber(L, 1);
    for (int i = 2; i <= count; i++) {
        lua_Number value = luaL_checknumber(L, i);
        if (wins(value, extreme)) extreme = value;
    }
    lua_pushnumber(L, extreme);
    return 1;
}

int MathMin(lua_State* L) {
    return PushExtreme(L, [](lua_Number value, lua_Number best) { return value < best; });
}

int MathMax(lua_State* L) {
    return PushExtreme(L, [](lua_Number value, lua_Number best) { return value > best; });
}

/* The generator of one state, the upvalue of random and randomseed. */
struct RandomGenerator {
#ifdef __GLIBC__
    /* rand() is random() over a state of 128 bytes; random_r over one of ours
       gives the same numbers */
    random_data data;
    char state[128];
#endif
};

void SeedGenerator(RandomGenerator* generator, unsigned int seed) {
#ifdef __GLIBC__
    generator->data = random_data();
    initstate_r(seed, generator->state, sizeof generator->state, &generator->data);
#else
    (void)generator;
    std::srand(seed);
#endif
}

int NextRandom(RandomGenerator* generator) {
#ifdef __GLIBC__
    int32_t result = 0;
    random_r(&generator->data, &result);
    return result;
#else
    (void)generator;
    return std::rand();
#endif
}

RandomGenerator* GeneratorOf(lua_State* L) {
    return static_cast<RandomGenerator*>(lua_touserdata(L, lua_upvalueindex(1)));
}

int MathRandom(lua_State* L) {
    /* the % keeps r below 1 even where the generator can return RAND_MAX itself */
    lua_Number r = static_cast<lua_Number>(NextRandom(GeneratorOf(L)) % RAND_MAX) / static_cast<lua_Number>(RAND_MAX);
    switch (lua_gettop(L)) {
        case 0:
            lua_pushnumber(L, r);
            break;
        case 1: {
            int upper = CheckInt(L, 1);
            luaL_argcheck(L, 1 <= upper, 1, "interval is empty");
            lua_pushnumber(L, std::floor(r * upper) + 1);
            break;
        }
        case 2: {
            int lower = CheckInt(L, 1);
            int upper = CheckInt(L, 2);
            luaL_argcheck(L, lower <= upper, 2, "interval is empty");
            /* the width in double: upper - lower + 1 can overflow an int */
            lua_Number width = static_cast<lua_Number>(upper) - static_cast<lua_Number>(lower) + 1;
            lua_pushnumber(L, std::floor(r * width) + lower);
            break;
        }
        default:
            return luaL_error(L, "wrong number of arguments");
    }
    return 1;
}

int MathRandomseed(lua_State* L) {
    SeedGenerator(GeneratorOf(L), static_cast<unsigned int>(CheckInt(L, 1)));
    return 0;
}

const luaL_reg kMathFunctions[] = {
    {"abs", Unary<Absolute>},
    {"sin", Unary<Sine>},
    {"cos", Unary<Cosine>},
    {"tan", Unary<Tangent>},
    {"asin", Unary<ArcSine>},
    {"acos", Unary<ArcCosine>},
    {"atan", Unary<ArcTangent>},
    {"atan2", MathAtan2},
    {"ceil", Unary<Ceiling>},
    {"floor", Unary<Floor>},
    {"mod", MathMod},
    {"frexp", MathFrexp},
    {"ldexp", MathLdexp},
    {"sqrt", Unary<SquareRoot>},
    {"min", MathMin},
    {"max", MathMax},
    {"log", Unary<NaturalLog>},
    {"log10", Unary<DecimalLog>},
    {"exp", Unary<Exponential>},
    {"deg", Unary<Degrees>},
    {"rad", Unary<Radians>},
    {"pow", MathPow},
    {nullptr, nullptr},
};

}  // namespace

/*
** fmod, with whole numbers of at most 2^53 done in integers: scripts take
** remainders of counters in their inner loops, and the integer remainder of
** two such numbers is exactly what fmod gives (with the dividend's sign,
** also for a zero result).
*/
lua_Number MathRemainder(lua_Number x, lua_Number y) {
    const lua_Number limit = 9007199254740992.0; /* 2^53 */
    if (x >= -limit && x <= limit && y >= -limit && y <= limit && y != 0) {
        long long a = static_cast<long long>(x);
        long long b = static_cast<long long>(y);
        if (static_cast<lua_Number>(a) == x && static_cast<lua_Number>(b) == y) {
            lua_Number r = static_cast<lua_Number>(a % b);
            return r == 0 ? std::copysign(0.0, x) : r;
        }
    }
    return std::fmod(x, y);
}

LUALIB_API int luaopen_math(lua_State* L) {
    luaL_openlib(L, LUA_MATHLIBNAME, kMathFunctions, 0);
    /* random and randomseed share the state's generator as their upvalue */
    RandomGenerator* generator = static_cast<RandomGenerator*>(lua_newuserdata(L, sizeof(RandomGenerator)));
    SeedGenerator(generator, 1);
    lua_pushliteral(L, "random");
    lua_pushvalue(L, -2);
    lua_pushcclosure(L, MathRandom, 1);
    lua_settable(L, -4);
    lua_pushliteral(L, "randomseed");
    lua_pushvalue(L, -2);
    lua_pushcclosure(L, MathRandomseed, 1);
    lua_settable(L, -4);
    lua_pop(L, 1);
    MarkBuiltin(L, "floor", BUILTIN_FLOOR);
    MarkBuiltin(L, "abs", BUILTIN_ABS);
    MarkBuiltin(L, "sqrt", BUILTIN_SQRT);
    MarkBuiltin(L, "mod", BUILTIN_MOD);
    MarkOwnErrorsOnly(L, kMathFunctions);
    lua_pushliteral(L, "pi");
    lua_pushnumber(L, kPi);
    lua_settable(L, -3);
    /* Lua 5.0 makes power a library matter: `^' on two numbers calls the global __pow */
    lua_pushliteral(L, "__pow");
    lua_pushcfunction(L, MathPow);
    lua_settable(L, LUA_GLOBALSINDEX);
    return 1;
}
