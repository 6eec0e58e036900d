// The text rules of the system in one include: numbers and Booleans (number.h), durations
// (duration.h), quoting (quote.h), URL and HTML escaping and trimming (escape.h), and the default text
// of dynamic values (value.h).
#pragma once

#include "platform/text/duration.h"
#include "platform/text/escape.h"
#include "platform/text/number.h"
#include "platform/text/quote.h"
#include "platform/text/value.h"
