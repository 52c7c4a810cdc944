/* surface.cpp - being written */
