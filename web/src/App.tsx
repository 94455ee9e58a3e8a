import { QueryClient, QueryClientProvider } from "@tanstack/react-query";

import { CatalogueView } from "@/components/CatalogueView";
import { AppProvider } from "@/context/AppContext";
import { AppUpdateProvider } from "@/context/AppUpdateProvider";
import { AppBackground } from "@/kit/background";
import { Toaster } from "@/kit/toaster";

// One cache for the page's only cached value, the hub's version; default settings.
const queryClient = new QueryClient();

export default function App({ client = queryClient }: { client?: QueryClient }) {
  return (
    <QueryClientProvider client={client}>
      <AppUpdateProvider>
        <AppBackground>
          <AppProvider>
            <CatalogueView />
            <Toaster />
          </AppProvider>
        </AppBackground>
      </AppUpdateProvider>
    </QueryClientProvider>
  );
}
