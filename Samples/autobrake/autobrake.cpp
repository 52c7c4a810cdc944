/* autobrake.cpp - being written */
