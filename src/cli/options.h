// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The command line's options: their values, and the parser that fills them.
#pragma once

#include <glib.h>

struct Options {
    gboolean list = FALSE;
    char *id = nullptr;
    double framerate = 0.0;
    int gop_length = 0;
    int bitrate = 0;
    int qvl_strength = 0;
    gboolean force_keyframe = FALSE;
    int qp_i = 0;
    int qp_p = 0;
    int qp_b = 0;
    gboolean settings = FALSE;
    gboolean info = FALSE;
    gboolean debug = FALSE;
    gboolean debug_list = FALSE;
    gboolean print = FALSE;
    int q_soft = 0;
    int q_hard = 0;
    int q_buffering = 0;
    int l_max_encoded = -1;
    int l_max_raw = -1;
    char *select = nullptr;

    ~Options()
    {
        g_free(id);
        g_free(select);
    }
};

// Parses argv, leaving only the program name and the positional arguments;
// ends the run on an unknown option or a bad value.
GOptionContext *parse_options(int *argc, char ***argv, Options *o);
