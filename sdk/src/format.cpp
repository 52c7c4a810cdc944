/* format.cpp - being written */
