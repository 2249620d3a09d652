#pragma once

// The style of the program's own server-rendered pages (the sign-in result
// pages of every backend, the account service's sign-in and account
// pages): the app's dark palette (web/src/styles.css), sent inline so that
// a page asks no other address for anything. A string literal, so that
// page templates that are literals themselves can take it in.
#define TARVEX_PAGE_CSS                                                                                  \
    ":root{color-scheme:dark}*{box-sizing:border-box}"                                                   \
    "html{background:#0b0f14}"                                                                           \
    "body{margin:0;min-height:100vh;padding:10vh 16px;display:flex;align-items:flex-start;"              \
    "justify-content:center;color:#d9e0e8;background:radial-gradient(1200px 600px at 50% -10%,#1e2733,"  \
    "#0b0f14);font:14px/1.5 Inter,'Segoe UI',system-ui,-apple-system,'Noto Sans','DejaVu Sans',"         \
    "sans-serif;-webkit-font-smoothing:antialiased}"                                                     \
    "main{width:100%;max-width:640px;padding:32px;border-radius:14px;background:#11161d;"                \
    "border:1px solid #232d3a;box-shadow:0 12px 40px rgba(0,0,0,.55)}"                                   \
    "main.center{max-width:440px;text-align:center}"                                                     \
    "h1{font-size:20px;margin:0 0 20px}h2{font-size:16px;margin:28px 0 10px}"                            \
    "h3,h4{font-size:15px;font-weight:600;margin:4px 0}main h3{color:#f26d6d}"                           \
    "p{margin:8px 0}a{color:#5594f8}ul{padding-left:20px}li{margin:4px 0}"                               \
    "label{display:block;margin:0 0 14px;color:#8794a4;font-size:13px}"                                  \
    "input:not([type=checkbox]){display:block;width:100%;height:38px;margin-top:4px;padding:0 10px;"     \
    "border-radius:7px;border:1px solid #232d3a;background:#0b0f14;color:#d9e0e8;font:inherit}"          \
    "input[type=checkbox]{accent-color:#3b82f6}"                                                         \
    ":focus-visible{outline:2px solid #3b82f6;outline-offset:1px}"                                       \
    "button{height:36px;padding:0 16px;margin:4px 8px 4px 0;border-radius:7px;border:1px solid #232d3a;" \
    "background:#171e27;color:#d9e0e8;font:inherit;cursor:pointer}"                                      \
    "button:hover{background:#1e2733}"                                                                   \
    "button[value=signin]{background:#3b82f6;border-color:#3b82f6;color:#fff;font-weight:600}"           \
    "button[value=signin]:hover{background:#5594f8}"                                                     \
    "table{border-collapse:collapse;width:100%;margin:8px 0}"                                            \
    "th,td{border-bottom:1px solid #232d3a;padding:6px 8px;text-align:left}"                             \
    "th{color:#8794a4;font-weight:600;font-size:13px}td form{display:inline}td button{height:28px;"      \
    "padding:0 10px;font-size:13px}"                                                                     \
    ".error{color:#f26d6d;background:#3a1d22;padding:8px 12px;border-radius:7px}"
