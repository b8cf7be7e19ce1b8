// The name of one of the log's attributes as a constant that stands wherever
// Boost.Log takes an attribute_name (add_value, extract, the global
// attributes). An attribute_name made from text at each use looks the text
// up in Boost's process-wide name table, under its lock, every time: several
// times per record. This one is looked up once, at its first use.
//
// Threads: any; the name is registered under a function-local static's guard
// and only read after that.
#pragma once

#include <boost/log/attributes/attribute_name.hpp>

namespace vexa {

template <const char* Text>
class LogAttributeName {
public:
    operator const boost::log::attribute_name&() const
    {
        // One instance per name in the whole program (an inline function's static).
        static const boost::log::attribute_name name(Text);
        return name;
    }
    static constexpr const char* text() { return Text; }
};

}  // namespace vexa
