/* autothrottle.cpp - being written */
